/*
 * Switches the desktop's proxy settings to a given address and back, with a JSON file as its whole
 * memory of the user's values. enable() has that file written before it lets the store change
 * anything, and restore() feeds it back through the store and deletes it only once the store
 * reports success. The file's existence is therefore the state: while it is there a restore is
 * still owed, and without it restore() does nothing.
 */
#include "app/connection/system_proxy.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/platform/app_paths.h"

namespace {

using Json = nlohmann::ordered_json;

// Writes and flushes to the disk, then renames over `path`, so a crash
// leaves the old file or the complete new one.
bool writeDurably(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path part = path;
  part += ".part";
#ifdef _WIN32
  std::FILE* f = _wfopen(part.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(part.c_str(), "wb");
#endif
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifdef _WIN32
  ok = ok && _commit(_fileno(f)) == 0;
#else
  ok = ok && ::fsync(fileno(f)) == 0;
#endif
  // fclose stands first so that the file is closed even after an earlier step failed; its own
  // error also makes the write a failure.
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(part, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(part, ec);
    return false;
  }
  return true;
}

// A file that is missing or is not a JSON object gives an empty list. From
// {"ProxyEnable":0,"ProxyServer":null} the first setting comes back as the integer 0 and the
// second without a value, as would a value that is neither integer nor string.
std::vector<ProxySetting> readBackup(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const Json doc = Json::parse(text.str(), nullptr, false);
  std::vector<ProxySetting> out;
  if (!in || doc.is_discarded() || !doc.is_object()) return out;
  for (const auto& [name, v] : doc.items()) {
    ProxySetting s{name, std::nullopt};
    if (v.is_number_integer()) s.value = v.get<int64_t>();
    if (v.is_string()) s.value = v.get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

SystemProxy::SystemProxy(std::shared_ptr<ProxySettingsStore> store,
                         std::filesystem::path backupFile, ProxyLog log)
    : _store(std::move(store)), _backup(std::move(backupFile)), _log(std::move(log)) {}

std::filesystem::path SystemProxy::defaultBackupFile() {
  return app_paths::dataFolder() / "proxy_backup.json";
}

bool SystemProxy::hasBackup() const {
  std::error_code ec;
  return std::filesystem::exists(_backup, ec);
}

bool SystemProxy::_writeBackup(const std::vector<ProxySetting>& settings) {
  Json doc = Json::object();
  for (const auto& s : settings) {
    if (!s.value) {
      doc[s.name] = nullptr;
    } else if (const auto* n = std::get_if<int64_t>(&*s.value)) {
      doc[s.name] = *n;
    } else {
      doc[s.name] = std::get<std::string>(*s.value);
    }
  }
  std::error_code ec;
  // The error is not looked at here: if the folder cannot be made, opening the file in it fails
  // and the result is false.
  std::filesystem::create_directories(_backup.parent_path(), ec);
  // Replacing invalid UTF-8 keeps dump() from throwing on such a value.
  return writeDurably(_backup, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool SystemProxy::enable(const std::string& address) {
  if (!_store->usable()) {
    if (_log) _log("system proxy not changed: " + _store->name());
    return false;
  }
  if (!hasBackup() && !_writeBackup(_store->read())) {
    if (_log) _log("system proxy not changed: cannot write " + _backup.string());
    return false;
  }
  if (!_store->pointAt(address)) {
    if (_log)
      _log("system proxy not changed: the " + _store->name() + " settings refused the change");
    // The backup exists by now, so restore() can undo whatever part of the change was made before
    // the refusal.
    restore();
    return false;
  }
  _store->notifyChanged();
  return true;
}

bool SystemProxy::restore() {
  if (!hasBackup()) return true;
  const bool put = _store->put(readBackup(_backup));
  _store->notifyChanged();  // a refused value may still leave others changed
  if (!put) {
    if (_log)
      _log("system proxy not restored: the " + _store->name() + " settings refused a value; " +
           _backup.string() + " is kept");
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(_backup, ec);
  return true;
}
