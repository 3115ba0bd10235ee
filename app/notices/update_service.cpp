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

struct State {
  bool ran = false;
  std::optional<QString> version;
  std::optional<QString> build;
};

State& state() {
  static State s;
  return s;
}

QObject* context() {
  static QObject* o = new QObject();
  return o;
}

QNetworkAccessManager* network() {
  static QNetworkAccessManager* net = new QNetworkAccessManager(context());
  return net;
}

}  // namespace

void UpdateService::setCurrentVersion(const QString& version, const QString& build) {
  state().version = version;
  state().build = build;
}

void UpdateService::resetForTests() {
  state().ran = false;
  state().version.reset();
  state().build.reset();
}

QString UpdateService::currentVersion() { return state().version.value_or(AppInfo::version()); }
QString UpdateService::currentBuild() { return state().build.value_or(AppInfo::buildNumber()); }

QFuture<std::optional<AppUpdate>> UpdateService::_fetch() {
  auto promise = http_call::started<std::optional<AppUpdate>>();
  QNetworkReply* reply = network()->get(http_call::request(
      Config::apiUrl() + QStringLiteral("app-version?platform=windows"), kFetchTimeoutMs));
  http_call::onFinished(reply, context(), [promise](const http_call::Outcome& o) {
    std::optional<AppUpdate> update;
    if (!o.ok()) {
      qDebug().noquote() << "update check:" << o.transportError;
    } else if (o.status != 200) {
      qDebug().noquote() << "Request failed with status:" << o.status;
    } else {
      const QJsonDocument doc = http_call::decode(o.body, nullptr);
      if (doc.isObject()) update = AppUpdate::fromJson(doc.object());
    }
    promise->addResult(update);
    promise->finish();
  });
  return promise->future();
}

QFuture<void> UpdateService::checkAndPrompt() {
  if (state().ran) return QtFuture::makeReadyFuture();
  state().ran = true;
  auto done = http_call::started<void>();
  whenFinished(_fetch(), context(), [done](const QFuture<std::optional<AppUpdate>>& fetched) {
    const std::optional<AppUpdate> update =
        fetched.resultCount() > 0 ? fetched.result() : std::nullopt;
    const QString version = currentVersion();
    if (!update || !update->isNewerThan(version, currentBuild())) return done->finish();
    const QString key = update->version + QLatin1Char('|') + PopupService::_today();
    if (!update->forceUpdate && Pref::skippedUpdate() == key) return done->finish();
    const QVariantMap params{{QStringLiteral("update"), update->toVariant()},
                             {QStringLiteral("currentVersion"), version}};
    whenFinished(DialogHost::instance().show(QStringLiteral("UpdateDialog"), params), context(),
                 [key, done](const QFuture<QVariant>& answer) {
                   const QVariant later = answer.resultCount() > 0 ? answer.result() : QVariant();
                   if (later.typeId() == QMetaType::Bool && later.toBool())
                     Pref::setSkippedUpdate(key);
                   done->finish();
                 });
  });
  return done->future();
}
