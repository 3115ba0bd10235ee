/*
 * Turns user actions into backend calls, and backend callbacks into state, signals and stored
 * preferences. A power tap runs through powerTap, connectToVpn and connect; the backend answers
 * through the callbacks that init() wires up. State changes go through _setVpnState, which also
 * refreshes the manual proxy. init() has to run before _backend is used to connect, so
 * connectToVpn and connect both call it. A one-second timer adds to the stored connected time from
 * the start of a connection until Disconnected.
 */
#include "app/connection/home_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <cmath>

#include "app/base/app_translations.h"
#include "app/base/network_status.h"
#include "app/catalogue/api_services.h"
#include "app/catalogue/country.h"
#include "app/catalogue/usage_reports.h"
#include "app/shell/my_dialogs.h"
#include "app/store/pref.h"

namespace {

const QString kChinaUnavailable = QStringLiteral("中国增强模式暂不可用，请稍后再试");

QString failureMessage(VpnFailure failure) {
  switch (failure) {
    case VpnFailure::ProgramMissing: return QStringLiteral("VPN 组件缺失，请重新安装");
    case VpnFailure::StartFailed: return QStringLiteral("启动 VPN 失败，请重试");
    case VpnFailure::Refused: return QStringLiteral("服务器拒绝连接，请换一个节点");
    // Leaves the switch for the general text below, which also serves a value outside the enum.
    case VpnFailure::Failed: break;
  }
  return QStringLiteral("连接失败，请换一个节点或稍后重试");
}
constexpr int kMaxRecent = 10;

}  // namespace

UsageReports* HomeController::_reports() const { return _usageReports ? _usageReports() : nullptr; }

HomeController::HomeController(std::shared_ptr<VpnProcesses> processes,
                               std::function<UsageReports*()> reports, QObject* parent)
    : QObject(parent),
      _processes(std::move(processes)),
      _usageReports(std::move(reports)),
      _selectedServer(Pref::vpn<Vpn>()),
      _vpnMode(vpnModeFromName(Pref::vpnMode())),
      _timer(this),
      _connectionSeconds(Pref::totalConnectionTime()) {
  QObject::connect(&_timer, &ClockTimer::timeout, this, &HomeController::_tick);
  Pref::watch({Pref::kPsiphonConfigJson}, this,
              [this](const QString&) { emit psiphonConfigChanged(); });
  Pref::watch({Pref::kRecentServers}, this,
              [this](const QString&) { emit recentServersChanged(); });
  // Totals replaced from outside (the user refresh, sign-out) are taken over.
  Pref::watch({Pref::kTotalConnectionTime}, this, [this](const QString&) {
    // _tick raises _connectionSeconds before it stores it, so its own write compares equal here
    // and is ignored. A different value came from elsewhere and replaces the running count.
    const qint64 stored = Pref::totalConnectionTime();
    if (stored == _connectionSeconds) return;
    _connectionSeconds = stored;
    emit connectionSecondsChanged();
  });
}

HomeController::~HomeController() = default;

void HomeController::setSelectedServer(const Vpn& server) {
  // Stored even when the server equals the current one; the early return below skips just the
  // signal.
  Pref::setVpn(server);
  if (server == _selectedServer) return;
  _selectedServer = server;
  emit selectedServerChanged();
}

QList<Vpn> HomeController::recentServers() const { return Pref::recentServers<Vpn>(); }

PsiphonConfig HomeController::psiphonConfig() const { return APIs::_loadCachedPsiphon(); }

QString HomeController::tunnelProxy() const {
  if (!_backend || _vpnState == ConnectionStates::Disconnected) return {};
  return _backend->proxyAddress();
}

void HomeController::_updateManualProxy() {
  // Three answers are possible: true means the system settings point at the tunnel, false means
  // they could not be set, and none means there is no answer yet. Just false yields an address to
  // show, so the hint does not flash up while the settings are still being changed.
  const std::optional<bool> set = _backend ? _backend->systemProxySet() : std::nullopt;
  const QString manual = set && !*set ? tunnelProxy() : QString();
  if (manual == _manualProxy) return;
  _manualProxy = manual;
  emit manualProxyChanged();
}

void HomeController::copyManualProxy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (_manualProxy.isEmpty() || !clipboard) return;
  clipboard->setText(_manualProxy);
  MyDialogs::notify(AppTranslations::tr(QStringLiteral("local_proxy")),
                    AppTranslations::tr(QStringLiteral("proxy_copied")));
}

QString HomeController::regionLabel() const {
  if (_vpnMode != VpnModes::china) {
    // An unnamed stored server gives an empty label.
    const Vpn s = Pref::vpn<Vpn>();
    if (s.countryNames.isEmpty()) return {};
    return country::countryDisplayName(s.countryCode, s.countryNames);
  }
  const QString region = Pref::psiphonRegion();
  if (region.isEmpty()) return AppTranslations::tr(QStringLiteral("mode_auto_region"));
  // The cached Psiphon configuration may lack a name for the region; the general country table is
  // then asked by code alone.
  const QString name = psiphonConfig().countryName(region);
  return name.isEmpty() ? country::countryDisplayName(region, QString()) : name;
}

void HomeController::init() {
  // Repeated calls are cheap and keep a running backend. A new one is made just when none exists
  // or the mode has changed since.
  if (_backend && _backendMode == _vpnMode) return;
  _backend = createVpnBackend(
      _vpnMode, _processes, [this](ConnectionState stage) { _onStage(stage); },
      [this](const VpnStatusData& report) { _onStatus(report); });
  _backendMode = _vpnMode;
  // The callbacks are set before initialize(), so nothing it triggers can go unheard.
  _backend->onProxyChanged = [this] { _updateManualProxy(); };
  _backend->onFailure = [](VpnFailure failure) { MyDialogs::error(failureMessage(failure)); };
  _backend->initialize();
}

void HomeController::_setVpnState(ConnectionState state) {
  if (state == _vpnState) return;
  // The new state is in place before the signal, so listeners that read vpnState() see it. The
  // manual proxy follows because tunnelProxy() is empty while Disconnected.
  _vpnState = state;
  emit vpnStateChanged();
  _updateManualProxy();
}

void HomeController::_onStage(ConnectionState stage) {
  // A tunnel that ends by itself stops the count and is no longer "connected".
  if (stage == ConnectionStates::Disconnected) {
    _timer.stop();
    Pref::setIsVpnConnected(false);
  }
  _setVpnState(stage);
}

void HomeController::_onStatus(const VpnStatusData& report) {
  _status = report;
  emit statusChanged();
}

void HomeController::powerTap() {
  // The network check applies to connecting alone; a running connection can be ended without a
  // network.
  if (_vpnState == ConnectionStates::Disconnected && !checkInternetConnection()) return;
  connectToVpn(Pref::vpn<Vpn>());
}

void HomeController::connectToVpn(const Vpn& server) {
  init();
  if (_vpnMode == VpnModes::china && !chinaModeAvailable()) {
    MyDialogs::error(kChinaUnavailable);
    return;
  }
  if (_vpnState == ConnectionStates::Disconnected) {
    // Set before connect(), because a start that fails at once reports Disconnected from inside
    // it, and _onStage then clears the flag again. Setting it afterwards would leave it true with
    // no tunnel.
    Pref::setIsVpnConnected(true);
    connect(server);
  } else {
    disConnect();
  }
}

void HomeController::connect(const Vpn& server) {
  init();
  if (_vpnMode == VpnModes::china) {
    // The Psiphon configuration is what selects the Psiphon program: the backend looks at whether
    // psiphonClientConfig is set, not at the mode.
    const PsiphonConfig config = psiphonConfig();
    VpnConnectOptions options;
    options.psiphonClientConfig = config.buildClientConfigJson(Pref::psiphonRegion());
    options.psiphonServerEntries = config.embeddedServerEntries;
    _backend->connect(QString(), options);
  } else {
    VpnConnectOptions options;
    options.username = server.username;
    options.password = server.password;
    _backend->connect(server.serverAddress, options);
  }
  // A start that failed at once has reported Disconnected already.
  if (_vpnState != ConnectionStates::Disconnected) startConnectionTimer();
  if (UsageReports* r = _reports()) r->updateUserStatus(true);
  if (_vpnMode != VpnModes::china) saveConnectedServer(server);
}

void HomeController::saveConnectedServer(const Vpn& server) {
  QList<Vpn> list = recentServers();
  // The address identifies a server here. Reconnecting to the third entry moves it to the front
  // instead of adding a second one, and the size then stays the same; an eleventh address pushes
  // out the oldest.
  list.removeIf([&](const Vpn& v) { return v.serverAddress == server.serverAddress; });
  list.prepend(server);
  if (list.size() > kMaxRecent) list.resize(kMaxRecent);
  Pref::setRecentServers(list);
  emit recentServersChanged();
}

void HomeController::startConnectionTimer() {
  _timer.stop();
  _timer.start(1000);
}

void HomeController::_tick() {
  // Counts ticks, not clock time, and goes on from the stored total rather than from zero.
  ++_connectionSeconds;
  Pref::setTotalConnectionTime(_connectionSeconds);
  emit connectionSecondsChanged();
  const qint64 bytes = _status ? _status->byteIn + _status->byteOut : 0;
  Pref::setTotalDataUsage(bytes);
}

void HomeController::disConnect() {
  // Emitted while the state is still the old one, so a listener can tell a requested end from a
  // tunnel that ended by itself.
  emit stopRequested();
  _timer.stop();
  Pref::setTotalConnectionTime(_connectionSeconds);
  if (UsageReports* r = _reports()) {
    r->storeDataUage();
    r->updateUserStatus(false);
  }
  // The backend reports Disconnected from inside this call, so _onStage has usually done the next
  // two steps already. They still matter when there is no backend, and _setVpnState ignores a
  // repeated state.
  if (_backend) _backend->disconnect();
  Pref::setIsVpnConnected(false);
  _setVpnState(ConnectionStates::Disconnected);
}

void HomeController::switchMode(VpnModes::VpnMode mode) {
  if (mode == _vpnMode) return;
  // Has to come before _vpnMode changes: init() below replaces the backend for the new mode, and
  // the old one must end its tunnel first.
  if (_vpnState != ConnectionStates::Disconnected) disConnect();
  _vpnMode = mode;
  Pref::setVpnMode(vpnModeName(mode));
  init();
  emit vpnModeChanged();
}

bool HomeController::checkInternetConnection() {
  if (NetworkStatus::hasNetwork()) return true;
  MyDialogs::error(QStringLiteral("No Internet Connection"));
  return false;
}

QString HomeController::getFileSizeString(qint64 bytes) {
  if (bytes <= 0) return QStringLiteral("0 B/s");
  static const char* const kUnits[] = {" B/s", " Kb/s", " Mb/s", " Gb/s", " Tb/s"};
  // The exponent is the whole part of log1024(bytes), capped at the last unit. For 1536 it is 1,
  // and 1.5 rounds to "2 Kb/s"; 5 * 1024^5 would give 5 but is held at 4, which prints "5120
  // Tb/s".
  const int i = std::min(
      4, static_cast<int>(std::floor(std::log(static_cast<double>(bytes)) / std::log(1024.0))));
  const double value = static_cast<double>(bytes) / std::pow(1024.0, i);
  return QString::number(static_cast<qint64>(std::llround(value))) + QLatin1String(kUnits[i]);
}
