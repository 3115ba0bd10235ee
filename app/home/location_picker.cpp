/*
 * Feeds the home and location screens from the stored choices, the catalogue and the connection
 * controller, and carries the user's choice back. The value getters read their sources afresh on
 * each call; the one copy kept is _told, which _update() compares with to decide which signals to
 * emit. Until onInit() has fetched a catalogue client, the picker reports an empty catalogue that
 * is not loading. A choice goes the other way, through HomeController or the store, and the
 * reconnect after it may be delayed by _after().
 */
#include "app/home/location_picker.h"

#include <QFutureWatcher>
#include <QTimer>

#include "app/backend/psiphon_config.h"
#include "app/backend/settings_model.h"
#include "app/base/app_clock.h"
#include "app/base/app_translations.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/home/main_controller.h"
#include "app/shell/language_controller.h"
#include "app/store/pref.h"

namespace {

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
              this, [this](const QString&) { _update(); });
  // A locale change must rerun _update(), since the automatic-region entry and the row texts are
  // translated there and would keep the old language.
  if (language)
    connect(language, &LanguageController::localeChanged, this, &LocationPicker::_update);
  connect(home, &HomeController::vpnStateChanged, this, &LocationPicker::_update);
  connect(home, &HomeController::vpnModeChanged, this, &LocationPicker::_update);
  connect(home, &HomeController::selectedServerChanged, this, &LocationPicker::_update);
  connect(home, &HomeController::recentServersChanged, this, &LocationPicker::_update);
  connect(home, &HomeController::psiphonConfigChanged, this, &LocationPicker::_update);
  _update();
}

// The screens that use this need the catalogue: it is found or made now.
void LocationPicker::onInit() { _watchApis(); }

void LocationPicker::_watchApis() {
  // Connects only to a client it is not watching already, so a second onInit() that gets the same
  // one adds no duplicate connections.
  if (APIs* apis = _catalogue ? _catalogue() : nullptr; apis && apis != _watchedApis) {
    _watchedApis = apis;
    connect(apis, &APIs::serversChanged, this, &LocationPicker::_update);
    connect(apis, &APIs::loadingChanged, this, &LocationPicker::_update);
    connect(apis, &APIs::psiphonConfigChanged, this, &LocationPicker::_update);
  }
  _update();
}

void LocationPicker::_update() {
  const SettingsModel settings = Pref::settingsModel<SettingsModel>();
  const APIs* apis = _apis();
  _lists.setCatalogue(apis ? apis->servers() : QList<Vpn>(), settings.hideChina);
  _lists.setRecent(settings.hideRecent ? QList<Vpn>()
                                       : Pref::recentServers<Vpn>().mid(0, kRecentShown));
  _lists.setPsiphon(_home()->psiphonConfig(),
                    AppTranslations::tr(QStringLiteral("mode_auto_region")));
  _lists.select(Pref::vpn<Vpn>(), Pref::psiphonRegion());

  // The values must stand in the order of Told's fields: four bools follow one another, so a
  // swapped pair would still compile and emit the wrong signal.
  Told now{vpnMode(),    chinaModeAvailable(), hideChina(), loading(),   catalogueEmpty(),
           selectedId(), regionLabel(),        serverRow(), mapCountry()};
  // The new snapshot is stored before any signal goes out, so a handler that leads back into
  // _update() compares with current values and does not repeat the same signals.
  const Told was = std::exchange(_told, now);
  if (now.vpnMode != was.vpnMode) emit vpnModeChanged();
  if (now.chinaModeAvailable != was.chinaModeAvailable) emit chinaModeAvailableChanged();
  if (now.hideChina != was.hideChina) emit hideChinaChanged();
  if (now.loading != was.loading || now.catalogueEmpty != was.catalogueEmpty) emit loadingChanged();
  // serverRow holds translated text, so a change of language alone can emit selectionChanged.
  if (now.selectedId != was.selectedId || now.regionLabel != was.regionLabel ||
      now.serverRow != was.serverRow || now.mapCountry != was.mapCountry)
    emit selectionChanged();
}

// The QPointer turns null when the client is destroyed, so callers check the result before use.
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

// Picks one of four rows: automatic region, chosen region, no server yet, or chosen server. Only
// the two server rows can be tapped, and no row sets both flag and icon.
CurrentServer LocationPicker::serverRow() const {
  if (vpnMode() == kChina) {
    const QString region = Pref::psiphonRegion();
    const QString subtitle = AppTranslations::tr(QStringLiteral("mode_china"));
    if (region.isEmpty())
      return {AppTranslations::tr(QStringLiteral("mode_auto_region")), subtitle, QString(),
              QStringLiteral("public"), false};
    const QString name = _home()->psiphonConfig().countryName(region);
    return {name.isEmpty() ? region : name, subtitle, region, QString(), false};
  }
  const Vpn s = Pref::vpn<Vpn>();
  if (s.countryNames.isEmpty())
    return {AppTranslations::tr(QStringLiteral("select_location")),
            AppTranslations::tr(QStringLiteral("fastest_server")), QString(), QStringLiteral("dns"),
            true};
  return {s.countryNames,
          AppTranslations::tr(QStringLiteral("ip")) + QStringLiteral(": ") + s.serverIp,
          s.countryCode, QString(), true};
}

void LocationPicker::selectServer(const ServerItem& server) {
  if (const std::optional<Vpn> record = _lists.find(server.id)) selectServer(*record);
}

void LocationPicker::selectServer(const Vpn& server) {
  _setSelectedServer(server);
  _changeTab(MainController::Connect);
  // Only Connected waits; while Connecting or Reconnecting the call goes out at once. The lambda
  // holds its own copy of the server, because the reference may no longer be valid when the delay
  // ends.
  if (_homeState() == ConnectionStates::Connected) {
    _after(kReconnectAfterSelectMs, [this, server] { _connectToVpn(server); });
  } else {
    _connectToVpn(server);
  }
}

void LocationPicker::selectPsiphonRegion(const QString& code, bool showHome) {
  // Read before disConnect() can change it. Any state but Disconnected counts, so an attempt still
  // in progress is restarted too.
  const bool wasActive = _homeState() != ConnectionStates::Disconnected;
  Pref::setPsiphonRegion(code);
  if (showHome) _changeTab(MainController::Connect);
  // The stored server is read when this runs, not when the region is tapped, so a server stored
  // during the 600 ms is the one passed on.
  auto reconnect = [this] { _connectToVpn(Pref::vpn<Vpn>()); };
  if (wasActive) {
    _disConnect();
    _after(kPsiphonRestartMs, reconnect);
  } else {
    reconnect();
  }
}

// On a running clock a plain timer does; a manual clock is followed through nowChanged. With now()
// at 10000 and a wait of 600, due is 10600: a change to 10599 is passed over, and the first one at
// 10600 or later runs fn.
void LocationPicker::_after(double ms, std::function<void()> fn) {
  AppClock& clock = AppClock::instance();
  if (!clock.manual()) {
    QTimer::singleShot(static_cast<int>(ms), this, std::move(fn));
    return;
  }
  const double due = clock.now() + ms;
  // One guard per wait, so that a single wait can be ended by itself; as a child of the picker it
  // also takes the connection down with it.
  auto* guard = new QObject(this);
  connect(&clock, &AppClock::nowChanged, guard, [guard, due, fn = std::move(fn)] {
    if (AppClock::instance().now() < due) return;
    guard->deleteLater();
    // deleteLater() acts only once the event loop runs again, so the connection is cut here;
    // otherwise a clock change in between, or inside fn(), would run fn a second time.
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

// refreshDone is emitted whatever the load's result, and without a client even before this method
// returns. The watcher's signal is connected before setFuture(), so a future that has finished
// already is not missed.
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
