/*
 * Talks to the backend and keeps the latest server list, Psiphon configuration and address details
 * for the UI. Each request pairs a promise with a completion handler that checks transport, then
 * status or JSON, updates the fields and stored preferences, and finishes the promise on failure
 * too. A new server list also leads to a check of the selected server, which may change both the
 * preferences and the connection object. Backend calls share one network manager, while address
 * lookups create their own because their proxy differs.
 */
#include "app/catalogue/api_services.h"

#include <QDateTime>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QtDebug>
#include <cmath>

#include "app/backend/http_call.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/base/app_clock.h"
#include "app/base/config.h"
#include "app/catalogue/country.h"
#include "app/platform/device_values.h"
#include "app/shell/my_dialogs.h"
#include "app/store/pref.h"

namespace {

constexpr int kServersTimeoutMs = 15000;
constexpr int kPsiphonTimeoutMs = 15000;
constexpr qint64 kStaleAfterMs = 60000;

void console(const QString& line) { qInfo().noquote() << line; }

QString statusLine(int status) {
  return QStringLiteral("Request failed with status: ") + QString::number(status);
}

}  // namespace

// The token is read once, here, and not reassigned later, so this object sends the same one for
// its whole life. The Psiphon configuration starts from the stored copy, which gives readers a
// value before the first reply arrives.
APIs::APIs(ConnectionInfo* connection, QObject* parent)
    : QObject(parent),
      _connection(connection),
      _net(new QNetworkAccessManager(this)),
      _token(Pref::token()),
      _psiphon(_loadCachedPsiphon()) {
  _nowMs = [] { return AppClock::instance().epochMs(); };
}

APIs::~APIs() = default;

void APIs::_setLoading(bool on) {
  _loading = on;
  emit loadingChanged();
}

QNetworkReply* APIs::_get(const QString& url, bool jsonType, bool bearer, int timeoutMs) {
  QNetworkRequest req = http_call::request(url, timeoutMs);
  if (jsonType)
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  if (bearer) req.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
  return _net->get(req);
}

QNetworkReply* APIs::_postForm(const QString& path, const QList<QPair<QString, QString>>& fields) {
  auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  for (const auto& [name, value] : fields) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(name));
    part.setBody(value.toUtf8());
    form->append(part);
  }
  QNetworkRequest req = http_call::request(Config::apiUrl() + path);
  req.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
  QNetworkReply* reply = _net->post(req, form);
  // post() does not take ownership of the multipart body, and it must stay alive while it is being
  // sent. As a child of the reply it is deleted together with it.
  form->setParent(reply);
  return reply;
}

// Starts the four loads without waiting for one another, so their replies may arrive in any order.
// Only the settings load has a follow-up here.
void APIs::onInit() {
  loadData().then(this, [](SettingsLoad load) {
    if (load == SettingsLoad::Empty)
      MyDialogs::notify(QStringLiteral("Error"), QStringLiteral("No data found in response."));
  });
  loadServers();
  refreshUser();
  loadPsiphonConfig();
}

// While a load runs, _running holds its future and later callers get that same one. An already
// finished future is not stored: the handler that clears _running has run by then, so a stored one
// would be handed out for ever and block new loads.
QFuture<bool> APIs::loadServers() {
  if (_running) return *_running;
  QFuture<bool> f = _loadServers();
  if (f.isFinished()) return f;
  _running = f;
  return f;
}

// The age counts from the last successful load, so a failed one does not delay the next try. At
// 59999 ms the list is still fresh and the answer is true without a request; at 60000 ms it
// reloads.
QFuture<bool> APIs::refreshServersIfStale() {
  if (_lastLoaded && _nowMs() - *_lastLoaded < kStaleAfterMs)
    return QtFuture::makeReadyFuture(true);
  return loadServers();
}

QFuture<bool> APIs::_loadServers() {
  auto promise = http_call::started<bool>();
  _setLoading(true);
  QNetworkReply* reply =
      _get(Config::apiUrl() + QStringLiteral("server/all"), true, true, kServersTimeoutMs);
  http_call::onFinished(reply, this, [this, promise](const http_call::Outcome& o) {
    bool ok = false;
    if (!o.ok()) {
      console(QStringLiteral("Error loading servers: ") + o.transportError);
    } else if (o.status != 200) {
      console(statusLine(o.status));
    } else {
      QString err;
      const QJsonDocument doc = http_call::decode(o.body, &err);
      if (!err.isEmpty() || !doc.isArray()) {
        console(QStringLiteral("Error loading servers: ") +
                (err.isEmpty() ? QStringLiteral("not a list") : err));
      } else {
        // Reached only with a valid JSON array, so after a failure the previous list and its time
        // stay in place.
        _servers = Vpn::openVpnServers(doc.array());
        _lastLoaded = _nowMs();
        ok = true;
        emit serversChanged();
        // Runs after the list has been replaced, since it picks from _servers.
        _ensureSelectedServer();
      }
    }
    _setLoading(false);
    // Cleared before the promise finishes, so that code reacting to the result can start a new
    // load instead of getting this ended one back.
    _running.reset();
    promise->addResult(ok);
    promise->finish();
  });
  return promise->future();
}

QList<Vpn> APIs::_usable(const QList<Vpn>& servers) const {
  if (!Pref::settingsModel<SettingsModel>().hideChina) return servers;
  QList<Vpn> out;
  for (const auto& s : servers)
    if (!country::isChinaNode(s)) out.append(s);
  return out;
}

// Tries the saved server in falling order of closeness: same id and address, then same address and
// country, then any server of that country. With no saved id, or no match, it picks one by nearest
// region. It leaves the choice alone while the list is empty, the connection is missing or not
// idle, or the settings hide all candidates, so a running connection never has its server changed
// from here.
void APIs::_ensureSelectedServer() {
  if (_servers.isEmpty()) return;
  if (!_connection || !_connection->idle()) return;
  const Vpn saved = Pref::vpn<Vpn>();
  const QList<Vpn> candidates = _usable(_servers);
  if (candidates.isEmpty()) return;

  std::optional<Vpn> chosen;
  const bool ruleATried = !saved.id.isEmpty();
  if (ruleATried) {
    for (const auto& c : candidates)
      if (c.id == saved.id && c.serverIp == saved.serverIp) {
        chosen = c;
        break;
      }
    // An empty address or the text "null" identifies no server, and matching on it could pair
    // unrelated entries, so this step is skipped and the country decides.
    if (!chosen && !saved.serverIp.isEmpty() && saved.serverIp != QLatin1String("null")) {
      for (const auto& c : candidates)
        if (c.serverIp == saved.serverIp && c.countryCode == saved.countryCode) {
          chosen = c;
          break;
        }
    }
    if (!chosen) {
      const QString code = saved.countryCode.toUpper();
      for (const auto& c : candidates)
        if (c.countryCode.toUpper() == code) {
          chosen = c;
          break;
        }
    }
  }
  if (!chosen) {
    QList<Vpn> pool;
    for (const auto& c : candidates)
      if (!country::isChinaNode(c)) pool.append(c);
    // China nodes are left out of the automatic choice unless nothing else is there; candidates is
    // not empty here, so neither is the pool.
    if (pool.isEmpty()) pool = candidates;
    // Servers per upper-case country code: entries "US", "us" and "DE" give US 2 and DE 1. The
    // codes must be compared in upper case below for the same reason.
    QMap<QString, int> counts;
    for (const auto& c : pool) counts[c.countryCode.toUpper()] += 1;
    if (const auto code = country::nearestRegion(counts)) {
      for (const auto& c : pool)
        if (c.countryCode.toUpper() == *code) {
          chosen = c;
          break;
        }
    }
    // Covers the case where no region could be named; first() needs the non-empty pool ensured
    // above.
    if (!chosen) chosen = pool.first();
  }
  // When the choice connects the same way as the saved server, nothing is written and the
  // connection object is not told.
  if (chosen->sameConnection(saved)) return;
  Pref::setVpn(*chosen);
  _connection->setSelectedServer(*chosen);
}

QFuture<APIs::SettingsLoad> APIs::loadData() {
  auto promise = http_call::started<SettingsLoad>();
  _setLoading(true);
  QNetworkReply* reply = _get(Config::apiUrl() + QStringLiteral("setting-data"), true, true, 0);
  http_call::onFinished(reply, this, [this, promise](const http_call::Outcome& o) {
    SettingsLoad load = SettingsLoad::Failed;
    if (!o.ok()) {
      console(QStringLiteral("Error fetching default server: ") + o.transportError);
    } else if (o.status != 200) {
      console(statusLine(o.status));
    } else {
      QString err;
      const QJsonDocument doc = http_call::decode(o.body, &err);
      if (!err.isEmpty() || !doc.isObject()) {
        console(QStringLiteral("Error fetching default server: ") +
                (err.isEmpty() ? QStringLiteral("not an object") : err));
      } else if (doc.object().isEmpty()) {
        // An empty object is kept apart from a failure so that onInit() can show its message; the
        // stored settings are not overwritten.
        console(QStringLiteral("No data found in response."));
        load = SettingsLoad::Empty;
      } else {
        Pref::setSettingsModel(SettingsModel::fromJson(doc.object()));
        if (!Pref::isIntro()) Pref::setIsIntro(true);
        load = SettingsLoad::Stored;
        emit settingsLoaded();
      }
    }
    _setLoading(false);
    promise->addResult(load);
    promise->finish();
  });
  return promise->future();
}

// Sent without the bearer token and without touching the loading flag, unlike the other backend
// loads. On any failure both the configuration in memory and the stored copy stay as they were.
QFuture<void> APIs::loadPsiphonConfig() {
  auto promise = http_call::started<void>();
  QNetworkReply* reply =
      _get(Config::apiUrl() + QStringLiteral("psiphon-config"), true, false, kPsiphonTimeoutMs);
  http_call::onFinished(reply, this, [this, promise](const http_call::Outcome& o) {
    if (!o.ok()) {
      console(QStringLiteral("Error loading psiphon config: ") + o.transportError);
    } else if (o.status == 200) {
      QString err;
      const QJsonDocument doc = http_call::decode(o.body, &err);
      if (!err.isEmpty() || !doc.isObject()) {
        console(QStringLiteral("Error loading psiphon config: ") +
                (err.isEmpty() ? QStringLiteral("not an object") : err));
      } else {
        // The raw reply text is stored rather than the parsed record, so _loadCachedPsiphon() can
        // parse the same JSON at the next start.
        Pref::setPsiphonConfigJson(QString::fromUtf8(o.body));
        _psiphon = PsiphonConfig::fromJson(doc.object());
        emit psiphonConfigChanged();
      }
    }
    promise->finish();
  });
  return promise->future();
}

PsiphonConfig APIs::_loadCachedPsiphon() {
  return PsiphonConfig::fromJsonText(Pref::psiphonConfigJson());
}

// Sends one report as a form post. The reply is decoded just to log a malformed one, and the
// future finishes the same way on success and failure, so callers cannot tell the two apart.
QFuture<void> APIs::_report(const QString& path, const QList<QPair<QString, QString>>& fields) {
  auto promise = http_call::started<void>();
  _setLoading(true);
  http_call::onFinished(
      _postForm(path, fields), this, [this, promise](const http_call::Outcome& o) {
        if (!o.ok()) {
          console(QStringLiteral("Error save data to server: ") + o.transportError);
        } else if (o.status != 200) {
          console(QString::fromUtf8(o.body) + QLatin1Char(' ') + statusLine(o.status));
        } else {
          QString err;
          const QJsonDocument doc = http_call::decode(o.body, &err);
          if (!err.isEmpty()) console(QStringLiteral("Error save data to server: ") + err);
        }
        _setLoading(false);
        promise->finish();
      });
  return promise->future();
}

QFuture<void> APIs::updateUserStatus(bool active) {
  if (!Pref::isLoggedIn()) return QtFuture::makeReadyFuture();
  const QString id = Pref::userModel<UserModel>().id;
  return _report(QStringLiteral("user-active"),
                 {{QStringLiteral("user_id"), id},
                  {QStringLiteral("active"), active ? QStringLiteral("1") : QStringLiteral("0")}});
}

QFuture<void> APIs::storeDataUage() {
  if (!Pref::isLoggedIn()) return QtFuture::makeReadyFuture();
  const QString id = Pref::userModel<UserModel>().id;
  return _report(QStringLiteral("save-data"),
                 {{QStringLiteral("user_id"), id},
                  {QStringLiteral("data_use"), QString::number(Pref::totalDataUsage())},
                  {QStringLiteral("time_duration"), QString::number(Pref::totalConnectionTime())}});
}

QFuture<void> APIs::refreshUser() {
  if (!Pref::isLoggedIn()) return QtFuture::makeReadyFuture();
  // The id is captured with the request and compared again when the reply arrives, so one
  // account's totals are not written over another's.
  const QString id = Pref::userModel<UserModel>().id;
  console(QStringLiteral("user id: ") + id);
  auto promise = http_call::started<void>();
  _setLoading(true);
  QNetworkReply* reply = _get(Config::apiUrl() + QStringLiteral("users/") + id, true, true, 0);
  http_call::onFinished(reply, this, [this, promise, id](const http_call::Outcome& o) {
    const QString prefix = QStringLiteral("Error fetching default server: ");
    // A sign-out (or another account) while the call ran: the reply is stale.
    const bool sameUser = Pref::isLoggedIn() && Pref::userModel<UserModel>().id == id;
    if (!sameUser) {
      console(QStringLiteral("user changed during refresh; reply dropped"));
    } else if (!o.ok()) {
      console(prefix + o.transportError);
    } else if (o.status != 200) {
      console(statusLine(o.status));
    } else {
      QString err;
      const QJsonDocument doc = http_call::decode(o.body, &err);
      const QJsonObject user = doc.object();
      // Only a numeric status of 0 lets the reply be stored; with another value it is dropped
      // without a log line.
      const QJsonValue status = user.value(QStringLiteral("status"));
      if (!err.isEmpty() || !doc.isObject()) {
        console(prefix + (err.isEmpty() ? QStringLiteral("not an object") : err));
      } else if (status.isDouble() && status.toDouble() == 0.0) {
        // Totals must be whole JSON numbers; anything else leaves the stored ones alone.
        auto total = [&](const char* key, qint64 stored, std::optional<qint64>* out) {
          const QJsonValue v = user.value(QLatin1String(key));
          // A missing or null total counts as valid and keeps the stored number.
          if (v.isUndefined() || v.isNull()) {
            *out = stored;
            return true;
          }
          // 12.0 passes, while 12.5 or the text "12" fails and makes the whole reply be dropped.
          if (!v.isDouble() || v.toDouble() != std::floor(v.toDouble())) return false;
          *out = static_cast<qint64>(v.toDouble());
          return true;
        };
        std::optional<qint64> dataUse, duration;
        // Both totals are checked before the first write, so the user record and the totals change
        // together or not at all.
        if (total("data_use", Pref::totalDataUsage(), &dataUse) &&
            total("time_duration", Pref::totalConnectionTime(), &duration)) {
          Pref::setUserModel(UserModel::fromJson(user));
          Pref::setTotalDataUsage(*dataUse);
          Pref::setTotalConnectionTime(*duration);
          emit userRefreshed();
        } else {
          console(prefix + QStringLiteral("type error: totals are not whole numbers"));
        }
      }
    }
    _setLoading(false);
    promise->finish();
  });
  return promise->future();
}

QFuture<QString> APIs::getIPDetails(std::function<void(const IPDetails&)> target) {
  auto promise = http_call::started<QString>();
  // One manager per lookup: its route (through the tunnel's proxy while a
  // tunnel runs, else direct) is fixed when it starts, and no pooled
  // connection outlives the tunnel it went through.
  auto* net = new QNetworkAccessManager(this);
  const QString via = _connection ? _connection->tunnelProxy() : QString();
  const QUrl proxyUrl(QStringLiteral("http://") + via);
  net->setProxy(via.isEmpty()
                    ? QNetworkProxy(QNetworkProxy::NoProxy)
                    : QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), proxyUrl.port(0)));
  QNetworkReply* reply = net->get(http_call::request(Config::ipDetailsUrl()));
  http_call::onFinished(reply, this,
                        [promise, net, target = std::move(target)](const http_call::Outcome& o) {
                          net->deleteLater();
                          QString err = o.transportError;
                          QJsonDocument doc;
                          // From here err alone carries the outcome: a transport error, a decoding
                          // error or a non-object reply leaves it filled, and the target is called
                          // only while it is empty. The same text becomes the future's result.
                          if (err.isEmpty()) {
                            doc = http_call::decode(o.body, &err);
                            if (err.isEmpty() && !doc.isObject())
                              err = QStringLiteral("unexpected reply (status %1)").arg(o.status);
                          }
                          if (!err.isEmpty()) {
                            console(QStringLiteral("getIPDetailsE: \n") + err);
                          } else {
                            console(QString::fromUtf8(o.body));
                            target(IPDetails::fromJson(doc.object()));
                          }
                          promise->addResult(err);
                          promise->finish();
                        });
  return promise->future();
}

void APIs::fetchIPDetails() {
  // Only the newest lookup fills the value: an older one (say, direct, from
  // before the tunnel came up) may answer last.
  const quint64 generation = ++_ipGeneration;
  // Example: a lookup starts as generation 1 and a second as 2. If the first answers last, 1 no
  // longer equals 2 and its details are ignored.
  getIPDetails([this, generation](const IPDetails& d) {
    if (generation != _ipGeneration) return;
    _ipDetails = d;
    emit ipDetailsChanged();
  }).then(this, [](const QString& failure) {
    if (!failure.isEmpty()) MyDialogs::error(failure);
  });
}

void APIs::resetIPDetails() {
  // Moving the counter on makes lookups still under way outdated, so a late answer cannot refill
  // the record just cleared.
  ++_ipGeneration;
  _ipDetails = IPDetails();
  emit ipDetailsChanged();
}

// Gives an empty text when the machine has no readable id, so callers must allow for that.
QString APIs::getDeviceId() {
  return QString::fromStdString(device_values::machineId().value_or(std::string()));
}

QString APIs::getDeviceName() { return QString::fromStdString(device_values::userName()); }
