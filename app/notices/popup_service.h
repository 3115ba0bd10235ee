#pragma once
// Notices from the backend, shown by their frequency rules: "once" (until
// sign-out clears the store or the notice's version is raised), "daily" (the
// first start of each local day) or "always" (every start). The date each
// notice was last shown is kept in the store's "popupShown".
//
// Start-up (main screen, after UpdateService::checkAndPrompt has finished):
//   PopupService::showIfNeeded();   // does something on its first call only
//
// Each due notice is shown through DialogHost as "PopupDialog" with
// `notice` = PopupNotice::toVariant(), one at a time.

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/backend/popup_notice.h"

class PopupService : public QObject {
  Q_OBJECT
 public:
  static PopupService& instance();

  // The notice run; its future finishes after the last due notice closed.
  static QFuture<void> showIfNeeded();
  // GET "popups": the notices, or an empty list on any failure.
  static QFuture<QList<PopupNotice>> _fetch();
  // Prunes the video cache to the notices' videos and starts the downloads
  // of those that may still be shown. An empty list changes nothing.
  static void _syncVideoCache(const QList<PopupNotice>& notices);

  // "always"; "daily" unless shown today; otherwise never shown before.
  static bool isDue(const PopupNotice& notice, const std::optional<QString>& lastShown,
                    const QString& today);
  // The local date as YYYY-MM-DD.
  static QString _today();

  // For the video player: the cached file when there is one; otherwise the
  // address itself, and its download into the cache starts.
  Q_INVOKABLE QUrl videoSource(const QString& address);

  // Tests: the clock behind _today(), and a fresh run.
  static void setClock(std::function<QDateTime()> now);
  static void resetForTests();
};
