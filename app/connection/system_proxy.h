#pragma once
// Saves the user's own proxy settings once, points them at the core's local
// proxy, and later puts the saved ones back. The only state is the backup
// file "proxy_backup.json" in the app's data folder: it exists exactly while
// the settings are (or may still be) pointed at a core, so a restore also
// works in a later run after a crash. Qt-free (built alone for Windows tests).
//
// Backup file: one compact JSON object, the store's settings in its order,
// null for a setting that was not set, e.g. on Windows
//   {"ProxyEnable":0,"ProxyServer":null,"ProxyOverride":null}
//
// Not thread-safe: call from one thread at a time.

#include <filesystem>
#include <memory>
#include <string>

#include "app/platform/proxy_store.h"

class SystemProxy {
 public:
  SystemProxy(std::shared_ptr<ProxySettingsStore> store, std::filesystem::path backupFile,
              ProxyLog log = {});

  // <app data folder>/proxy_backup.json
  static std::filesystem::path defaultBackupFile();

  // Saves the current settings unless a backup exists (so the settings from
  // before the first enable survive any number of calls), then points the
  // settings at `address` and announces the change. The backup is on disk
  // before anything changes; if it cannot be written nothing is changed and
  // the result is false (also when the store cannot change anything). When
  // the store refuses the change, the saved settings are put back.
  bool enable(const std::string& address);
  // Without a backup: nothing (no store access), true. Otherwise puts the
  // saved settings back (an unreadable backup switches the proxy off),
  // announces the change and deletes the backup. When the store refuses a
  // value the backup stays, so a later restore can still bring the user's
  // settings back, and the result is false.
  bool restore();

  bool hasBackup() const;
  const std::filesystem::path& _backupFile() const { return _backup; }
  ProxySettingsStore& store() { return *_store; }

 private:
  bool _writeBackup(const std::vector<ProxySetting>& settings);

  std::shared_ptr<ProxySettingsStore> _store;
  std::filesystem::path _backup;
  ProxyLog _log;
};
