/*
 * Reads, changes and restores the desktop's proxy settings, through GSettings for GNOME and its
 * relatives and through KDE's config tools for Plasma. read() takes a snapshot in which a setting
 * the user never made has no value, pointAt() directs the desktop at a local proxy, and put()
 * writes a snapshot back. Both stores write the switch that turns the proxy on or off after the
 * addresses. createProxySettingsStore() chooses the store from the desktop's name and falls back
 * to one that changes nothing.
 */
#include "app/platform/linux/linux_proxy_stores.h"

#include <gio/gio.h>

#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace {

const char* const kProxySchema = "org.gnome.system.proxy";

struct GnomeKey {
  const char* schema;
  const char* key;
};
// Exactly what pointAt changes, in backup order.
const GnomeKey kGnomeKeys[] = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
};

// The bypass list in GNOME's form: names and address ranges. Plain host
// names without a dot ("<local>" on Windows) have no GNOME form.
const char* const kGnomeIgnoreHosts =
    "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']";
// The same ranges as the GNOME list, in KDE's comma form; a change to one belongs in both.
const char* const kKdeNoProxyFor =
    "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";

// Gives for example "org.gnome.system.proxy.http port". read() stores under this name and put()
// looks it up, so both depend on the same form.
std::string settingName(const GnomeKey& k) { return std::string(k.schema) + " " + k.key; }

// The pointer reaches into `saved` and lasts only as long as that vector is unchanged. Null means
// the snapshot lacks the setting, which put() treats like one that was unset.
const ProxySetting* findSetting(const std::vector<ProxySetting>& saved, const std::string& name) {
  for (const auto& s : saved)
    if (s.name == name) return &s;
  return nullptr;
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. `host` may already be
// overwritten when the answer is false, so use it only after true.
bool splitHostPort(const std::string& hostPort, std::string& host, int& port) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long p = std::strtol(hostPort.c_str() + colon + 1, &end, 10);
  // Text after the digits stops the parse early and is refused; an empty port parses as 0 and
  // fails the range test.
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  port = static_cast<int>(p);
  return true;
}

template <class F>
void withSettings(const char* schema, F&& action) {
  // GLib ends the program when a schema is not installed, so callers must have checked usable()
  // first.
  GSettings* settings = g_settings_new(schema);
  action(settings);
  g_object_unref(settings);
}

// Sets and drops our reference (new values are floating, parsed ones not).
bool setValue(GSettings* settings, const char* key, GVariant* value) {
  // Sinking turns a floating reference into one of ours, so the unref below is right for both
  // kinds of value.
  if (g_variant_is_floating(value)) g_variant_ref_sink(value);
  const bool ok = g_settings_set_value(settings, key, value);
  g_variant_unref(value);
  return ok;
}

// Runs a program without a shell, so spaces and quotes in a value need no escaping, and blocks
// until it ends. None means it could not start or exited with an error; success without output is
// an empty string.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the synchronous call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ok =
      g_spawn_sync(nullptr, args.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &out, nullptr, &status, &error);
  if (error) g_error_free(error);
  std::optional<std::string> result;
  if (ok && g_spawn_check_wait_status(status, nullptr)) result = out ? out : "";
  g_free(out);
  return result;
}

// The first name found wins, so callers list the preferred version first. An empty string means
// none is installed.
std::string findProgram(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (gchar* path = g_find_program_in_path(n)) {
      std::string p = path;
      g_free(path);
      return p;
    }
  }
  return {};
}

const char* const kKdeGroup = "Proxy Settings";
const char* const kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};
// Not a value anyone stores: kreadconfig answers it for a missing key.
const char* const kKdeUnset = "\x01velmora-unset\x01";

}  // namespace

// The lookup returns null for a missing schema, whereas opening one would abort. All three schemas
// that the other methods open are tested.
bool GnomeProxyStore::usable() const {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  for (const auto* schema :
       {kProxySchema, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    GSettingsSchema* s = g_settings_schema_source_lookup(source, schema, TRUE);
    if (!s) return false;
    g_settings_schema_unref(s);
  }
  return true;
}

// Each key gets an entry, with no value where the user has set nothing.
std::vector<ProxySetting> GnomeProxyStore::read() {
  std::vector<ProxySetting> out;
  if (!usable()) return out;
  for (const auto& k : kGnomeKeys) {
    ProxySetting s{settingName(k), std::nullopt};
    withSettings(k.schema, [&](GSettings* settings) {
      // Asks for the user's own value, not the effective one; otherwise a restore would pin
      // today's default as if the user had chosen it.
      if (GVariant* v = g_settings_get_user_value(settings, k.key)) {
        // GVariant's text form keeps the quotes of a string, as in 'manual', and is what put()
        // parses back.
        gchar* text = g_variant_print(v, FALSE);
        s.value = std::string(text);
        g_free(text);
        g_variant_unref(v);
      }
    });
    out.push_back(std::move(s));
  }
  return out;
}

// Fills in the addresses and the bypass list before switching the mode to "manual", so the mode
// never points at old addresses. A failed write does not stop the later ones; the result is true
// only if all succeeded.
bool GnomeProxyStore::pointAt(const std::string& hostPort) {
  std::string host;
  int port = 0;
  if (!usable() || !splitHostPort(hostPort, host, port)) return false;
  bool ok = true;
  for (const auto* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    withSettings(schema, [&](GSettings* settings) {
      // Holds the writes back until g_settings_apply(), so host and port change together. The
      // apply must come before withSettings() releases the object.
      g_settings_delay(settings);
      ok = setValue(settings, "host", g_variant_new_string(host.c_str())) && ok;
      ok = setValue(settings, "port", g_variant_new_int32(port)) && ok;
      g_settings_apply(settings);
    });
  }
  withSettings(kProxySchema, [&](GSettings* settings) {
    g_settings_delay(settings);
    if (GVariant* hosts =
            g_variant_parse(G_VARIANT_TYPE("as"), kGnomeIgnoreHosts, nullptr, nullptr, nullptr)) {
      ok = setValue(settings, "ignore-hosts", hosts) && ok;
    }
    ok = g_settings_set_string(settings, "mode", "manual") && ok;
    g_settings_apply(settings);
  });
  return ok;
}

// Restores each key to its saved value, or resets it when the snapshot holds none. It goes on
// after a failure so that as much as possible is put back.
bool GnomeProxyStore::put(const std::vector<ProxySetting>& saved) {
  if (!usable()) return false;
  bool ok = true;
  // The mode last, so programs never see "manual" with half-restored addresses.
  for (int i = static_cast<int>(std::size(kGnomeKeys)) - 1; i >= 0; --i) {
    const GnomeKey& k = kGnomeKeys[i];
    const ProxySetting* s = findSetting(saved, settingName(k));
    withSettings(k.schema, [&](GSettings* settings) {
      const std::string* text = s && s->value ? std::get_if<std::string>(&*s->value) : nullptr;
      GVariant* value = nullptr;
      if (text) {
        GSettingsSchema* schema = nullptr;
        // This hands out a reference of its own, which is released below.
        g_object_get(settings, "settings-schema", &schema, nullptr);
        GSettingsSchemaKey* key = g_settings_schema_get_key(schema, k.key);
        // Parsed against the key's declared type, so text that does not fit gives null and ends in
        // the reset.
        value = g_variant_parse(g_settings_schema_key_get_value_type(key), text->c_str(), nullptr,
                                nullptr, nullptr);
        // g_settings_set_value() requires a value within the key's range, such as one of the known
        // modes, so any other is discarded first.
        if (value && !g_settings_schema_key_range_check(key, value)) {
          g_variant_unref(value);
          value = nullptr;
        }
        g_settings_schema_key_unref(key);
        g_settings_schema_unref(schema);
      }
      // A key locked by the administrator can be neither set nor reset; it makes the result false.
      if (!g_settings_is_writable(settings, k.key)) {
        ok = false;
        if (value) g_variant_unref(value);
      } else if (value) {
        ok = setValue(settings, k.key, value) && ok;
      } else {
        g_settings_reset(settings, k.key);  // unset before, or unreadable: back to the default
      }
    });
  }
  return ok;
}

void GnomeProxyStore::notifyChanged() {
  // GSettings announces changes itself; this only waits until they are written.
  g_settings_sync();
}

// Reading and writing tools are looked up separately, the version 6 names before the version 5
// ones.
KdeProxyStore::KdeProxyStore()
    : _read(findProgram({"kreadconfig6", "kreadconfig5"})),
      _write(findProgram({"kwriteconfig6", "kwriteconfig5"})) {}

std::vector<ProxySetting> KdeProxyStore::read() {
  std::vector<ProxySetting> out;
  if (!usable()) return out;
  for (const char* key : kKdeKeys) {
    ProxySetting s{key, std::nullopt};
    auto text = run({_read, "--file", "kioslaverc", "--group", kKdeGroup, "--key", key, "--default",
                     kKdeUnset});
    if (text) {
      // Only the newline the tool adds is removed; other white space belongs to the value.
      if (!text->empty() && text->back() == '\n') text->pop_back();
      // An empty answer is thus kept as a real, empty value, while the marker leaves the setting
      // without one.
      if (*text != kKdeUnset) s.value = *text;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool KdeProxyStore::pointAt(const std::string& hostPort) {
  std::string host;
  int port = 0;
  if (!usable() || !splitHostPort(hostPort, host, port)) return false;
  bool ok = true;
  const std::string proxy = "http://" + host + " " + std::to_string(port);
  // ProxyType stands last so that the addresses are in place before it takes effect.
  const std::pair<const char*, std::string> values[] = {{"httpProxy", proxy},
                                                        {"httpsProxy", proxy},
                                                        {"NoProxyFor", kKdeNoProxyFor},
                                                        {"ProxyType", "1"}};
  for (const auto& [key, value] : values) {
    // The command stands before `ok`, so it runs even after an earlier one has failed.
    ok = run({_write, "--file", "kioslaverc", "--group", kKdeGroup, "--key", key, value})
             .has_value() &&
         ok;
  }
  return ok;
}

bool KdeProxyStore::put(const std::vector<ProxySetting>& saved) {
  if (!usable()) return false;
  bool ok = true;
  // Walks backwards because ProxyType is first in kKdeKeys and must be restored last.
  for (int i = static_cast<int>(std::size(kKdeKeys)) - 1; i >= 0; --i) {
    const char* key = kKdeKeys[i];
    const ProxySetting* s = findSetting(saved, key);
    const std::string* text = s && s->value ? std::get_if<std::string>(&*s->value) : nullptr;
    std::vector<std::string> argv = {_write,    "--file", "kioslaverc", "--group",
                                     kKdeGroup, "--key",  key};
    if (text) {
      argv.push_back(*text);
    } else {
      // A setting absent before is deleted, so KDE's default applies again instead of an empty
      // value.
      argv.insert(argv.end(), {"--delete", ""});
    }
    ok = run(argv).has_value() && ok;
  }
  return ok;
}

// The config tools only change the file; this signal asks running KDE programs to read it again.
// Without a session bus it is skipped.
void KdeProxyStore::notifyChanged() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  // Emitting only queues the signal, so it is flushed before the connection is released.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// The variable can hold several names separated by colons, and the first known one decides:
// "ubuntu:GNOME" skips "ubuntu" and gives "gnome". Names must match exactly, including case; no
// match gives an empty string.
std::string desktopFamily(const std::string& currentDesktop) {
  std::stringstream parts(currentDesktop);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (part == "KDE") return "kde";
    for (const char* gnome : {"GNOME", "GNOME-Classic", "GNOME-Flashback", "Unity", "Budgie",
                              "X-Cinnamon", "Cinnamon", "Pantheon"}) {
      if (part == gnome) return "gnome";
    }
  }
  return {};
}

// Never returns null: an unknown desktop, or a known one whose settings cannot be used, gets a
// NoProxyStore that carries the reason.
std::unique_ptr<ProxySettingsStore> createProxySettingsStore(const ProxyLog& log) {
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktop = env ? env : "";
  const std::string family = desktopFamily(desktop);
  std::unique_ptr<ProxySettingsStore> store;
  if (family == "gnome") store = std::make_unique<GnomeProxyStore>();
  if (family == "kde") store = std::make_unique<KdeProxyStore>();
  if (store && store->usable()) return store;
  std::string why = desktop.empty() ? "no desktop named in XDG_CURRENT_DESKTOP"
                                    : "no proxy settings known for desktop " + desktop;
  // A store that was made but is not usable still supplies its name for the more exact reason.
  if (store) why = "the " + store->name() + " settings are not available on desktop " + desktop;
  if (log) log("system proxy will not be changed: " + why);
  return std::make_unique<NoProxyStore>(why);
}
