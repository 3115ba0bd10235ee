// Any reply body from the backend reads into the app's records through the
// same code the app uses, without a crash. The first byte names the call; the
// rest is the body. Records the app stores and reads back at the next start
// (servers, settings, the user) read back as they were; a Psiphon
// configuration always gives the Psiphon program a JSON object; a version is
// never newer than itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QJsonDocument>

#include "app/backend/app_update.h"
#include "app/backend/http_call.h"
#include "app/backend/ip_details.h"
#include "app/backend/popup_notice.h"
#include "app/backend/psiphon_config.h"
#include "app/backend/recommend_app.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/backend/vpn.h"

namespace {

// The calls, in the order of the first byte's value (modulo their number).
enum Call {
  kServers,    // server/all
  kSettings,   // setting-data
  kUser,       // users/<id>, and "user" of the login and register replies
  kPopups,     // popups
  kApps,       // recommend-apps
  kVersion,    // app-version
  kPsiphon,    // psiphon-config
  kIpDetails,  // ip-details
  kCalls
};

template <class T>
void readsBack(const T& record) {
  if (T::fromJson(record.toJson()) != record) std::abort();
}

void servers(const QJsonDocument& doc) {
  if (!doc.isArray()) return;
  for (const Vpn& v : Vpn::openVpnServers(doc.array())) readsBack(v);
}

void settings(const QJsonDocument& doc) {
  if (!doc.isObject() || doc.object().isEmpty()) return;
  readsBack(SettingsModel::fromJson(doc.object()));
}

void user(const QJsonDocument& doc) {
  if (!doc.isObject()) return;
  readsBack(UserModel::fromJson(doc.object()));
}

void popups(const QJsonDocument& doc) {
  if (!doc.isArray()) return;
  for (const PopupNotice& n : PopupNotice::listFromJson(doc.array())) {
    if (PopupNotice::fromJson(n.toJson()) != n) std::abort();
    n.toVariant(QStringLiteral("AB12CD"));
  }
}

void apps(const QByteArray& body) {
  const auto list = RecommendApp::listFromJson(QString::fromUtf8(body));
  if (!list) return;
  for (const RecommendApp& a : *list) a.link();
}

void version(const QJsonDocument& doc) {
  if (!doc.isObject()) return;
  const auto u = AppUpdate::fromJson(doc.object());
  if (!u) return;
  u->toVariant();
  u->isNewerThan(QStringLiteral("0.1.0"), QStringLiteral("0"));
  const qsizetype plus = u->version.indexOf(QLatin1Char('+'));
  const QString build = plus < 0 ? QString() : u->version.mid(plus + 1);
  if (u->isNewerThan(u->versionCore(), build)) std::abort();
}

void psiphon(const QJsonDocument& doc) {
  if (!doc.isObject()) return;
  const PsiphonConfig p = PsiphonConfig::fromJson(doc.object());
  p.usable();
  QStringList regions{QString(), QStringLiteral("ZZ")};
  for (const auto& s : p.servers) regions.append(s.country);
  for (const QString& region : regions) {
    const QByteArray cfg = p.buildClientConfigJson(region).toUtf8();
    if (!QJsonDocument::fromJson(cfg).isObject()) std::abort();
  }
}

void ipDetails(const QJsonDocument& doc) {
  if (doc.isObject()) IPDetails::fromJson(doc.object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray body(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  QString error;
  const QJsonDocument doc = http_call::decode(body, &error);
  switch (data[0] % kCalls) {
    case kServers: servers(doc); break;
    case kSettings: settings(doc); break;
    case kUser: user(doc); break;
    case kPopups: popups(doc); break;
    case kApps: apps(body); break;
    case kVersion: version(doc); break;
    case kPsiphon: psiphon(doc); break;
    case kIpDetails: ipDetails(doc); break;
  }
  return 0;
}
