/*
 * Asks the backend for the latest version once per run and offers it in a dialog when it is newer
 * than the running one. checkAndPrompt() chains the fetch, the comparison, the check for a
 * postponed offer and the dialog, and each way out finishes the same promise, so a caller waiting
 * to show something afterwards is not held up by a failed check. Only the answer "later" is
 * stored, under a key of version and day.
 */
#include "app/notices/update_service.h"

#include <QDebug>
#include <QNetworkAccessManager>

#include "app/backend/http_call.h"
#include "app/base/app_info.h"
#include "app/base/config.h"
#include "app/base/futures.h"
#include "app/notices/popup_service.h"
#include "app/shell/dialog_host.h"
#include "app/store/pref.h"

namespace {

constexpr int kFetchTimeoutMs = 8000;

}  // namespace

// _context is declared before _net and so already exists when it becomes the network manager's
// parent; keep that member order.
UpdateService::UpdateService(Options options)
    : _options(std::move(options)), _net(new QNetworkAccessManager(&_context)) {}

UpdateService::~UpdateService() = default;

QString UpdateService::currentVersion() const {
  return _options.version.isEmpty() ? AppInfo::version() : _options.version;
}
QString UpdateService::currentBuild() const {
  return _options.build.isEmpty() ? AppInfo::buildNumber() : _options.build;
}

UpdateAnswer UpdateService::answerOf(const QVariant& answer) {
  // The type is tested first because an invalid QVariant also converts to false, which would make
  // a closed dialog look like "update now".
  if (answer.typeId() != QMetaType::Bool) return UpdateAnswer::Closed;
  return answer.toBool() ? UpdateAnswer::Later : UpdateAnswer::Now;
}

QFuture<std::optional<AppUpdate>> UpdateService::_fetch() {
  auto promise = http_call::started<std::optional<AppUpdate>>();
  QNetworkReply* reply = _net->get(http_call::request(
      Config::apiUrl() + QStringLiteral("app-version?platform=windows"), kFetchTimeoutMs));
  http_call::onFinished(reply, &_context, [promise](const http_call::Outcome& o) {
    std::optional<AppUpdate> update;
    if (!o.ok()) {
      qDebug().noquote() << "update check:" << o.transportError;
    } else if (o.status != 200) {
      qDebug().noquote() << "Request failed with status:" << o.status;
    } else {
      const QJsonDocument doc = http_call::decode(o.body, nullptr);
      if (doc.isObject()) update = AppUpdate::fromJson(doc.object());
    }
    // An unreachable server, another status or a body that is not an object all leave the optional
    // empty, which the caller treats as no update.
    promise->addResult(update);
    promise->finish();
  });
  return promise->future();
}

QFuture<void> UpdateService::checkAndPrompt() {
  // Later calls return a finished future and do not wait for a dialog that is still open.
  if (_ran) return QtFuture::makeReadyFuture();
  _ran = true;
  auto done = http_call::started<void>();
  whenFinished(_fetch(), &_context, [this, done](const QFuture<std::optional<AppUpdate>>& fetched) {
    const std::optional<AppUpdate> update =
        fetched.resultCount() > 0 ? fetched.result() : std::nullopt;
    const QString version = currentVersion();
    if (!update || !update->isNewerThan(version, currentBuild())) return done->finish();
    const QDateTime now = _options.now ? _options.now() : QDateTime::currentDateTime();
    // Postponing version 2.1 stores "2.1|" plus today's date. Tomorrow's key differs, and so does
    // the key for 2.2 today, so either brings the offer back.
    const QString key = update->version + QLatin1Char('|') + PopupService::dayOf(now);
    // A forced update ignores the stored key.
    if (!update->forceUpdate && Pref::skippedUpdate() == key) return done->finish();
    const QVariantMap params{{QStringLiteral("update"), update->toVariant()},
                             {QStringLiteral("currentVersion"), version}};
    whenFinished(DialogHost::instance().show(QStringLiteral("UpdateDialog"), params), &_context,
                 [key, done](const QFuture<QVariant>& answer) {
                   const QVariant chosen = answer.resultCount() > 0 ? answer.result() : QVariant();
                   // Now and Closed store nothing, so the next run offers the update again.
                   if (answerOf(chosen) == UpdateAnswer::Later) Pref::setSkippedUpdate(key);
                   done->finish();
                 });
  });
  return done->future();
}
