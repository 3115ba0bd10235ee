/*
 * Fetches the backend's notices once per run and shows the due ones one after another.
 * showIfNeeded() hands the fetched list first to the video cache and then to _showFrom(), which
 * walks it by index and goes on only when a dialog closes. The dates in Pref::popupShown() link
 * the parts: isDue() decides by them, _showFrom() writes them and _syncVideoCache() reads them to
 * skip needless downloads. A failed fetch becomes an empty list, so the run still finishes.
 */
#include "app/notices/popup_service.h"

#include <QDebug>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QSet>

#include "app/backend/device_service.h"
#include "app/backend/http_call.h"
#include "app/base/config.h"
#include "app/base/futures.h"
#include "app/notices/file_cache.h"
#include "app/shell/dialog_host.h"
#include "app/store/pref.h"

namespace {

constexpr int kFetchTimeoutMs = 8000;

}  // namespace

PopupService::PopupService(std::shared_ptr<DeviceService> device, std::function<QDateTime()> now,
                           QObject* parent)
    : QObject(parent),
      _device(std::move(device)),
      _now(std::move(now)),
      _net(new QNetworkAccessManager(this)) {}

// The loop skips notices that are not due; the first due one opens a dialog whose continuation
// calls this method again with the next index. The list is held by shared_ptr because it must
// outlive the call that started it.
void PopupService::_showFrom(std::shared_ptr<QList<PopupNotice>> notices, qsizetype index,
                             QString code, std::shared_ptr<QPromise<void>> done) {
  for (; index < notices->size(); ++index) {
    const PopupNotice& n = notices->at(index);
    // Read again for each notice, so a "once" key that occurs twice in the list is due only the
    // first time.
    QMap<QString, QString> shown = Pref::popupShown();
    const QString today = _today();
    const auto last =
        shown.contains(n.key()) ? std::optional<QString>(shown.value(n.key())) : std::nullopt;
    if (!isDue(n, last, today)) continue;
    // Marked before it shows, so a crash while it is open does not repeat a "once" notice.
    shown.insert(n.key(), today);
    Pref::setPopupShown(shown);
    whenFinished(DialogHost::instance().show(QStringLiteral("PopupDialog"),
                                             {{QStringLiteral("notice"), n.toVariant(code)}}),
                 this, [this, notices, index, code, done](const QFuture<QVariant>&) {
                   _showFrom(notices, index + 1, code, done);
                 });
    // The continuation now owns the rest of the list; going on here would open several dialogs at
    // once.
    return;
  }
  // Reached only past the end of the list, so also at once when it is empty or nothing is due.
  done->finish();
}

// Converted to local time first, so a clock that answers in UTC still gives the user's own
// calendar day.
QString PopupService::dayOf(const QDateTime& now) {
  return now.toLocalTime().date().toString(Qt::ISODate);
}

QString PopupService::_today() const { return dayOf(_now ? _now() : QDateTime::currentDateTime()); }
// An unknown frequency falls through to the "once" rule. For "daily", an empty lastShown compares
// unequal to any day, so a notice never shown is due.
bool PopupService::isDue(const PopupNotice& notice, const std::optional<QString>& lastShown,
                         const QString& today) {
  if (notice.frequency == QStringLiteral("always")) return true;
  if (notice.frequency == QStringLiteral("daily")) return lastShown != today;
  return !lastShown.has_value();
}

QFuture<QList<PopupNotice>> PopupService::_fetch() {
  auto promise = http_call::started<QList<PopupNotice>>();
  QNetworkReply* reply =
      _net->get(http_call::request(Config::apiUrl() + QStringLiteral("popups"), kFetchTimeoutMs));
  http_call::onFinished(reply, this, [promise](const http_call::Outcome& o) {
    QList<PopupNotice> notices;
    if (!o.ok()) {
      qDebug().noquote() << "notices:" << o.transportError;
    } else if (o.status != 200) {
      qDebug().noquote() << "Request failed with status:" << o.status;
    } else {
      QString error;
      const QJsonDocument doc = http_call::decode(o.body, &error);
      if (doc.isArray()) {
        notices = PopupNotice::listFromJson(doc.array());
      } else {
        qDebug().noquote() << "notices: the reply is not a list" << error;
      }
    }
    // Added on every path, so the future always carries one list, empty on failure.
    promise->addResult(notices);
    promise->finish();
  });
  return promise->future();
}

void PopupService::_syncVideoCache(const QList<PopupNotice>& notices) {
  // A failed fetch also arrives as an empty list; pruning by it would drop the videos already
  // stored.
  if (notices.isEmpty()) return;
  FileCache& cache = FileCache::popupVideos();
  QStringList videos;
  for (const auto& n : notices)
    if (n.video) videos.append(*n.video);
  cache.prune(videos);
  const QMap<QString, QString> shown = Pref::popupShown();
  for (const auto& n : notices) {
    if (!n.video) continue;
    // A "once" notice already shown needs no download, though its video stays in the list given to
    // prune(). A "daily" one shown today still counts, as it is due again tomorrow.
    const bool spent = n.frequency != QStringLiteral("daily") &&
                       n.frequency != QStringLiteral("always") && shown.contains(n.key());
    if (spent || cache.isDownloading(*n.video)) continue;
    cache.download(*n.video);
  }
}

QFuture<void> PopupService::showIfNeeded() {
  // A second call gets a finished future at once, even while the first run still has a dialog
  // open.
  if (_ran) return QtFuture::makeReadyFuture();
  _ran = true;
  const QString code = _device ? _device->ensureTjmCode() : QString();
  auto done = http_call::started<void>();
  whenFinished(_fetch(), this, [this, code, done](const QFuture<QList<PopupNotice>>& fetched) {
    const QList<PopupNotice> notices =
        fetched.resultCount() > 0 ? fetched.result() : QList<PopupNotice>{};
    // Must run before _showFrom(), which marks the first due notice as shown straight away; a
    // "once" notice would then count as spent here and its video would be passed over.
    _syncVideoCache(notices);
    _showFrom(std::make_shared<QList<PopupNotice>>(notices), 0, code, done);
  });
  return done->future();
}

QUrl PopupService::videoSource(const QString& address) {
  FileCache& cache = FileCache::popupVideos();
  if (const auto file = cache.cachedFile(address)) return QUrl::fromLocalFile(*file);
  cache.download(address);
  return QUrl(address);
}
