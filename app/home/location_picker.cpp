#include "app/home/location_picker.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMetaMethod>
#include <QTimer>

#include "app/backend/psiphon_config.h"
#include "app/backend/settings_model.h"
#include "app/base/app_clock.h"
#include "app/base/app_translations.h"
#include "app/catalogue/api_services.h"
#include "app/catalogue/country.h"
#include "app/connection/home_controller.h"
#include "app/home/main_controller.h"
#include "app/shell/language_controller.h"
#include "app/store/pref.h"

namespace {

constexpr int kHotRegions = 8;
constexpr int kRecentShown = 3;
constexpr double kReconnectAfterSelectMs = 2000;
constexpr double kPsiphonRestartMs = 600;

const QString kChina = QStringLiteral("china");

}  // namespace

LocationPicker::LocationPicker(HomeController* home, std::function<APIs*()> catalogue,
                               std::function<void(int)> showTab, LanguageController* language,
                               QObject* parent)
    : QObject(parent),
      _homeController(home),
      _catalogue(std::move(catalogue)),
      _showTab(std::move(showTab)) {
  Pref::watch({Pref::kSettingsModel, Pref::kRecentServers, Pref::kPsiphonRegion,
               Pref::kPsiphonConfigJson, Pref::kVpn, Pref::kVpnMode},
              this, [this](const QString&) { emit changed(); });
  if (language)
    connect(language, &LanguageController::localeChanged, this, &LocationPicker::changed);
  connect(home, &HomeController::vpnStateChanged, this, &LocationPicker::changed);
  connect(home, &HomeController::vpnModeChanged, this, &LocationPicker::changed);
  connect(home, &HomeController::selectedServerChanged, this, &LocationPicker::changed);
  connect(home, &HomeController::recentServersChanged, this, &LocationPicker::changed);
  connect(home, &HomeController::psiphonConfigChanged, this, &LocationPicker::changed);
}

// The screens that use this need the catalogue: it is found or made now.
void LocationPicker::onInit() { _watchApis(); }

void LocationPicker::_watchApis() {
  if (APIs* apis = _catalogue ? _catalogue() : nullptr; apis && apis != _watchedApis) {
    _watchedApis = apis;
    connect(apis, &APIs::serversChanged, this, &LocationPicker::changed);
    connect(apis, &APIs::loadingChanged, this, &LocationPicker::changed);
    connect(apis, &APIs::psiphonConfigChanged, this, &LocationPicker::changed);
  }
  emit changed();
}

APIs* LocationPicker::_apis() const { return _watchedApis; }

HomeController* LocationPicker::_home() const { return _homeController; }

ConnectionState LocationPicker::_homeState() const { return _home()->vpnState(); }

void LocationPicker::_connectToVpn(const Vpn& server) { _home()->connectToVpn(server); }

void LocationPicker::_disConnect() { _home()->disConnect(); }

void LocationPicker::_setSelectedServer(const Vpn& server) { _home()->setSelectedServer(server); }

void LocationPicker::_changeTab(int index) {
  if (_showTab) _showTab(index);
}

QString LocationPicker::vpnMode() const { return vpnModeName(_home()->vpnMode()); }

bool LocationPicker::hideChina() const { return Pref::settingsModel<SettingsModel>().hideChina; }

bool LocationPicker::loading() const {
  const APIs* apis = _apis();
  return apis && apis->loading();
}

bool LocationPicker::catalogueEmpty() const {
  const APIs* apis = _apis();
  return !apis || apis->servers().isEmpty();
}

bool LocationPicker::chinaModeAvailable() const { return _home()->chinaModeAvailable(); }

QString LocationPicker::mapCountry() const {
  return vpnMode() == kChina ? Pref::psiphonRegion() : Pref::vpn<Vpn>().countryCode;
}

QString LocationPicker::selectedId() const { return Pref::vpn<Vpn>().id; }

QVariantMap LocationPicker::toMap(const Vpn& s) {
  return {{"id", s.id},
          {"serverIp", s.serverIp},
          {"serverType", s.serverType},
          {"countryNames", s.countryNames},
          {"countryCode", s.countryCode},
          {"serverAddress", s.serverAddress},
          {"username", s.username},
          {"password", s.password},
          {"isChina", s.isChina}};
}

Vpn LocationPicker::fromMap(const QVariantMap& m) {
  Vpn s;
  s.id = m.value("id", s.id).toString();
  s.serverIp = m.value("serverIp", s.serverIp).toString();
  s.serverType = m.value("serverType").toString();
  s.countryNames = m.value("countryNames").toString();
  s.countryCode = m.value("countryCode").toString();
  s.serverAddress = m.value("serverAddress").toString();
  s.username = m.value("username").toString();
  s.password = m.value("password").toString();
  s.isChina = m.value("isChina").toBool();
  return s;
}

QVariantList LocationPicker::hotRegions() const {
  const APIs* apis = _apis();
  if (!apis) return {};
  const bool hide = hideChina();
  QMap<QString, int> counts;
  QMap<QString, Vpn> first;
  for (const Vpn& s : apis->servers()) {
    if (hide && country::isChinaNode(s)) continue;
    const QString code = s.countryCode.toUpper();
    if (!counts.contains(code)) first.insert(code, s);
    counts[code] += 1;
  }
  const QString selected = Pref::vpn<Vpn>().countryCode.toUpper();
  QVariantList out;
  for (const QString& code : country::sortRegions(counts).mid(0, kHotRegions)) {
    const Vpn& s = first[code];
    out.append(QVariantMap{{"code", code},
                           {"name", country::countryDisplayName(code, s.countryNames)},
                           {"count", counts[code]},
                           {"selected", code == selected},
                           {"server", toMap(s)}});
  }
  return out;
}

QVariantList LocationPicker::psiphonRegions() const {
  const PsiphonConfig config = _home()->psiphonConfig();
  const QString region = Pref::psiphonRegion();
  QVariantList out;
  out.append(QVariantMap{{"code", QString()},
                         {"name", AppTranslations::tr(QStringLiteral("mode_auto_region"))},
                         {"selected", region.isEmpty()}});
  for (const auto& c : config.servers)
    out.append(QVariantMap{
        {"code", c.country}, {"name", c.countryName}, {"selected", c.country == region}});
  return out;
}

QVariantList LocationPicker::proxyGroups() const {
  const APIs* apis = _apis();
  if (!apis) return {};
  // Grouped by the code exactly as written: "jp" and "JP" are two groups.
  QMap<QString, int> counts;
  QMap<QString, QVariantList> members;
  QMap<QString, QString> names;
  const QString selected = selectedId();
  for (const Vpn& s : apis->servers()) {
    if (country::isChinaNode(s)) continue;
    if (!counts.contains(s.countryCode)) names.insert(s.countryCode, s.countryNames);
    counts[s.countryCode] += 1;
    QVariantMap m = toMap(s);
    m.insert("selected", s.id == selected);
    members[s.countryCode].append(m);
  }
  QVariantList out;
  for (const QString& code : country::sortRegions(counts)) {
    out.append(QVariantMap{{"code", code},
                           {"name", country::countryDisplayName(code, names[code])},
                           {"count", counts[code]},
                           {"servers", members[code]}});
  }
  return out;
}

QVariantList LocationPicker::chinaServers() const {
  const APIs* apis = _apis();
  if (!apis) return {};
  const QString selected = selectedId();
  QVariantList out;
  for (const Vpn& s : apis->servers()) {
    if (!country::isChinaNode(s)) continue;
    QVariantMap m = toMap(s);
    m.insert("selected", s.id == selected);
    out.append(m);
  }
  return out;
}

QVariantList LocationPicker::recentServers() const {
  if (Pref::settingsModel<SettingsModel>().hideRecent) return {};
  // Read as stored: text that is not an array counts as an empty list.
  const QJsonDocument doc =
      QJsonDocument::fromJson(Pref::box()->text(Pref::kRecentServers, "[]").toUtf8());
  if (!doc.isArray()) return {};
  const QString selected = selectedId();
  QVariantList out;
  for (const auto& v : doc.array()) {
    if (out.size() == kRecentShown) break;
    const Vpn s = Vpn::fromJson(v.toObject());
    QVariantMap m = toMap(s);
    m.insert("selected", s.id == selected);
    out.append(m);
  }
  return out;
}

QString LocationPicker::stateText(ConnectionState state) {
  switch (state) {
    case ConnectionStates::Connected: return AppTranslations::tr(QStringLiteral("connected"));
    case ConnectionStates::Disconnected:
      return AppTranslations::tr(QStringLiteral("not_connected"));
    case ConnectionStates::Connecting: return QStringLiteral("CONNECTING");
    case ConnectionStates::Reconnecting: break;
  }
  return QStringLiteral("RECONNECT");
}

QString LocationPicker::regionLabel() const { return _home()->regionLabel(); }

QVariantMap LocationPicker::serverRow() const {
  if (vpnMode() == kChina) {
    const QString region = Pref::psiphonRegion();
    const QString subtitle = AppTranslations::tr(QStringLiteral("mode_china"));
    if (region.isEmpty())
      return {{"title", AppTranslations::tr(QStringLiteral("mode_auto_region"))},
              {"subtitle", subtitle},
              {"flag", QString()},
              {"icon", "public"},
              {"tappable", false}};
    const QString name = _home()->psiphonConfig().countryName(region);
    return {{"title", name.isEmpty() ? region : name},
            {"subtitle", subtitle},
            {"flag", region},
            {"icon", QString()},
            {"tappable", false}};
  }
  const Vpn s = Pref::vpn<Vpn>();
  if (s.countryNames.isEmpty())
    return {{"title", AppTranslations::tr(QStringLiteral("select_location"))},
            {"subtitle", AppTranslations::tr(QStringLiteral("fastest_server"))},
            {"flag", QString()},
            {"icon", "dns"},
            {"tappable", true}};
  return {
      {"title", s.countryNames},
      {"subtitle", AppTranslations::tr(QStringLiteral("ip")) + QStringLiteral(": ") + s.serverIp},
      {"flag", s.countryCode},
      {"icon", QString()},
      {"tappable", true}};
}

void LocationPicker::selectServer(const QVariant& server) {
  if (server.metaType() == QMetaType::fromType<Vpn>()) return selectServer(server.value<Vpn>());
  selectServer(fromMap(server.toMap()));
}

void LocationPicker::selectServer(const Vpn& server) {
  _setSelectedServer(server);
  _changeTab(MainController::Connect);
  if (_homeState() == ConnectionStates::Connected) {
    _after(kReconnectAfterSelectMs, [this, server] { _connectToVpn(server); });
  } else {
    _connectToVpn(server);
  }
}

void LocationPicker::selectPsiphonRegion(const QString& code, bool showHome) {
  const bool wasActive = _homeState() != ConnectionStates::Disconnected;
  Pref::setPsiphonRegion(code);
  if (showHome) _changeTab(MainController::Connect);
  auto reconnect = [this] { _connectToVpn(Pref::vpn<Vpn>()); };
  if (wasActive) {
    _disConnect();
    _after(kPsiphonRestartMs, reconnect);
  } else {
    reconnect();
  }
}

void LocationPicker::_after(double ms, std::function<void()> fn) {
  AppClock& clock = AppClock::instance();
  if (!clock.manual()) {
    QTimer::singleShot(static_cast<int>(ms), this, std::move(fn));
    return;
  }
  const double due = clock.now() + ms;
  auto* guard = new QObject(this);
  connect(&clock, &AppClock::nowChanged, guard, [guard, due, fn = std::move(fn)] {
    if (AppClock::instance().now() < due) return;
    guard->deleteLater();
    QObject::disconnect(&AppClock::instance(), nullptr, guard, nullptr);
    fn();
  });
}

void LocationPicker::powerTap() { _home()->powerTap(); }

void LocationPicker::switchMode(int segment) {
  _home()->switchMode(segment == 1 ? VpnModes::china : VpnModes::international);
}

void LocationPicker::showLocations() { _changeTab(MainController::Locations); }

void LocationPicker::loadServers() {
  if (APIs* apis = _apis()) apis->loadServers();
}

void LocationPicker::refreshServers() {
  APIs* apis = _apis();
  if (!apis) {
    emit refreshDone();
    return;
  }
  auto* watcher = new QFutureWatcher<bool>(this);
  connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
    watcher->deleteLater();
    emit refreshDone();
  });
  watcher->setFuture(apis->loadServers());
}
