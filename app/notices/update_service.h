#pragma once
// The once-per-run check for a newer Windows version ("app-version"). A
// newer optional version is offered unless the user chose "update_later" for
// that version today; a forced one is offered always and its dialog cannot
// be closed.
//
// Start-up (main screen, before the notices):
//   UpdateService::checkAndPrompt().then(...PopupService::showIfNeeded()...);
//
// The offer is shown through DialogHost as "UpdateDialog" with `update` =
// AppUpdate::toVariant() and `currentVersion`; its answer is true for
// "update_later", false after "update_now" on an optional update, nothing
// when it was closed otherwise.

#include <QFuture>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "app/backend/app_update.h"

class UpdateService {
 public:
  // The check; its future finishes once the dialog (if any) has closed.
  static QFuture<void> checkAndPrompt();
  // GET "app-version?platform=windows": the record, or none on any failure.
  static QFuture<std::optional<AppUpdate>> _fetch();

  // Tests: the running version and build number, and a fresh run.
  static void setCurrentVersion(const QString& version, const QString& build);
  static void resetForTests();
  static QString currentVersion();
  static QString currentBuild();
};
