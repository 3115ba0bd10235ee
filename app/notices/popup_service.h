#pragma once
// Notices from the backend, shown by their frequency rules: "once" (until
// sign-out clears the store or the notice's version is raised), "daily" (the
// first start of each local day) or "always" (every start). The date each
// notice was last shown is kept in the store's "popupShown".
//
// Start-up (main screen, after the update check has finished; the root makes
// one for the run, also the QML singleton PopupService):
//   popups->showIfNeeded();   // does something on its first call only
//
// Each due notice is shown through DialogHost as "PopupDialog" with
// `notice` = PopupNotice::toVariant(), one at a time.

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/backend/popup_notice.h"

class QNetworkAccessManager;

class DeviceService;

class PopupService : public QObject {
  Q_OBJECT
 public:
  // `device` gives the code the notices' placeholders take; `now` is the
  // clock behind "today" (default: the local time).
  explicit PopupService(std::shared_ptr<DeviceService> device, std::function<QDateTime()> now = {},
                        QObject* parent = nullptr);

  // The notice run, once for this object (the run); its future finishes
  // after the last due notice closed.
  QFuture<void> showIfNeeded();
  // GET "popups": the notices, or an empty list on any failure.
  QFuture<QList<PopupNotice>> _fetch();
  // Prunes the video cache to the notices' videos and starts the downloads
  // of those that may still be shown. An empty list changes nothing.
  static void _syncVideoCache(const QList<PopupNotice>& notices);

  // "always"; "daily" unless shown today; otherwise never shown before.
  static bool isDue(const PopupNotice& notice, const std::optional<QString>& lastShown,
                    const QString& today);
  // The local date of `now` as YYYY-MM-DD.
  static QString dayOf(const QDateTime& now);
  QString _today() const;

  // For the video player: the cached file when there is one; otherwise the
  // address itself, and its download into the cache starts.
  Q_INVOKABLE QUrl videoSource(const QString& address);

 private:
  // Shows the due notices from `index` on, one at a time.
  void _showFrom(std::shared_ptr<QList<PopupNotice>> notices, qsizetype index, QString code,
                 std::shared_ptr<QPromise<void>> done);

  std::shared_ptr<DeviceService> _device;
  std::function<QDateTime()> _now;
  bool _ran = false;
  QNetworkAccessManager* _net;
};
