#pragma once
// The once-per-run check for a newer Windows version ("app-version"). A
// newer optional version is offered unless the user chose "update_later" for
// that version today; a forced one is offered always and its dialog cannot
// be closed.
//
// Start-up (main screen, before the notices; the root makes one for the run):
//   updates->checkAndPrompt().then(...popups->showIfNeeded()...);
//
// The offer is shown through DialogHost as "UpdateDialog" with `update` =
// AppUpdate::toVariant() and `currentVersion`; its answer is true for
// "update_later", false after "update_now" on an optional update, nothing
// when it was closed otherwise.

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "app/backend/app_update.h"

class QNetworkAccessManager;

// What the user chose in "UpdateDialog".
enum class UpdateAnswer { Later, Now, Closed };

class UpdateService {
 public:
  struct Options {
    QString version;                 // the running version; default AppInfo::version()
    QString build;                   // its build number; default AppInfo::buildNumber()
    std::function<QDateTime()> now;  // "today" for a postponed offer; default the clock
  };
  explicit UpdateService(Options options = {});
  ~UpdateService();

  // The check, once for this object (the run); its future finishes once the
  // dialog (if any) has closed.
  QFuture<void> checkAndPrompt();
  // GET "app-version?platform=windows": the record, or none on any failure.
  QFuture<std::optional<AppUpdate>> _fetch();

  QString currentVersion() const;
  QString currentBuild() const;
  // The dialog's answer: true "update_later", false "update_now", nothing closed.
  static UpdateAnswer answerOf(const QVariant& answer);

 private:
  Options _options;
  bool _ran = false;
  QObject _context;  // replies and dialogs answer on it
  QNetworkAccessManager* _net;
};
