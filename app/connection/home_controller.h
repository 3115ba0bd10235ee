#pragma once
// The app's one connection controller: the connection state the screens
// draw, the tunnel backend, what each mode hands to it, the connected-time
// counter, the recent servers and the usage reports. One instance for the
// whole run (it survives the screen stack being replaced, e.g. by sign-in
// while connected); QML reaches it as Controllers.homeController().
//
// Handed in: the launcher's VpnProcesses, which its backends start the
// programs through, and where the usage reports go. Seams: the network check
// through NetworkStatus, time through AppClock.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/backend/psiphon_config.h"
#include "app/backend/vpn.h"
#include "app/base/app_clock.h"
#include "app/catalogue/connection_info.h"
#include "app/connection/vpn_backend.h"

class UsageReports;
class VpnProcesses;

class HomeController : public QObject, public ConnectionInfo {
  Q_OBJECT
  // Server records (with their credentials) stay in C++: QML sees servers
  // only as LocationPicker's `server` values.
  Q_PROPERTY(ConnectionStates::ConnectionState vpnState READ vpnState NOTIFY vpnStateChanged)
  Q_PROPERTY(VpnModes::VpnMode vpnMode READ vpnMode NOTIFY vpnModeChanged)
  Q_PROPERTY(VpnStatusData status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY statusChanged)
  Q_PROPERTY(qint64 connectionSeconds READ connectionSeconds NOTIFY connectionSecondsChanged)
  Q_PROPERTY(PsiphonConfig psiphonConfig READ psiphonConfig NOTIFY psiphonConfigChanged)
  Q_PROPERTY(bool chinaModeAvailable READ chinaModeAvailable NOTIFY psiphonConfigChanged)
  Q_PROPERTY(QString manualProxy READ manualProxy NOTIFY manualProxyChanged)

 public:
  // `reports` gives the usage reports' receiver at the time of each report
  // (made when asked: the screens' catalogue client); none: no reports.
  explicit HomeController(std::shared_ptr<VpnProcesses> processes,
                          std::function<UsageReports*()> reports = {}, QObject* parent = nullptr);
  ~HomeController() override;

  Vpn selectedServer() const { return _selectedServer; }
  // Also stores it as the preference "vpn".
  void setSelectedServer(const Vpn& server) override;
  ConnectionState vpnState() const { return _vpnState; }
  VpnMode vpnMode() const { return _vpnMode; }
  VpnStatusData status() const { return _status.value_or(VpnStatusData()); }
  bool hasStatus() const { return _status.has_value(); }
  qint64 connectionSeconds() const { return _connectionSeconds; }
  QList<Vpn> recentServers() const;
  PsiphonConfig psiphonConfig() const;
  bool chinaModeAvailable() const { return psiphonConfig().usable(); }
  bool timerRunning() const { return _timer.isActive(); }
  // The tunnel's local proxy while a tunnel is running and listening, else
  // empty: lookups that must see the VPN's side of the world go through it.
  QString tunnelProxy() const override;
  bool idle() const override { return _vpnState == ConnectionStates::Disconnected; }
  // The tunnel's local proxy when the system proxy settings could not be
  // pointed at it (a desktop whose settings the app cannot change, or
  // settings that refused the change): the user has to set it by hand.
  // Empty otherwise, and until the settings have answered.
  QString manualProxy() const { return _manualProxy; }
  // Where the current or next connection leads, as the home screen's
  // region line says it: the selected server's country, or in china mode
  // the Psiphon region ("mode_auto_region" text for automatic).
  QString regionLabel() const;

  // Makes the backend for the current mode if there is none for it.
  Q_INVOKABLE void init();
  Q_INVOKABLE void onInit() { init(); }
  // The power button: connects when disconnected, otherwise disconnects.
  Q_INVOKABLE void connectToVpn(const Vpn& server);
  // The power button (also the tray's Connect / Disconnect): from
  // Disconnected it checks the network, then connectToVpn with the stored
  // server.
  Q_INVOKABLE void powerTap();
  // Starts a connection in the current mode (the server is unused in china mode).
  void connect(const Vpn& server);
  Q_INVOKABLE void disConnect();
  Q_INVOKABLE void switchMode(VpnModes::VpnMode mode);
  void saveConnectedServer(const Vpn& server);
  void startConnectionTimer();
  // Any network at all; otherwise the error "No Internet Connection".
  Q_INVOKABLE bool checkInternetConnection();
  // 0 -> "0 B/s", 1536 -> "2 Kb/s", 1048576 -> "1 Mb/s" (byte totals, units as shown).
  Q_INVOKABLE static QString getFileSizeString(qint64 bytes);
  // Copies manualProxy() to the clipboard and says so in a message bar.
  Q_INVOKABLE void copyManualProxy();

 signals:
  void selectedServerChanged();
  void vpnStateChanged();
  void vpnModeChanged();
  void statusChanged();
  void connectionSecondsChanged();
  void recentServersChanged();
  void psiphonConfigChanged();
  void manualProxyChanged();
  // disConnect() starts: the connection ends because the user asked.
  void stopRequested();

 private:
  UsageReports* _reports() const;
  void _onStage(ConnectionState stage);
  void _onStatus(const VpnStatusData& report);
  void _tick();
  void _setVpnState(ConnectionState state);
  void _updateManualProxy();

  std::shared_ptr<VpnProcesses> _processes;
  std::function<UsageReports*()> _usageReports;
  Vpn _selectedServer;
  ConnectionState _vpnState = ConnectionStates::Disconnected;
  VpnMode _vpnMode = VpnModes::international;
  std::unique_ptr<VpnBackend> _backend;
  std::optional<VpnMode> _backendMode;
  std::optional<VpnStatusData> _status;
  ClockTimer _timer;
  qint64 _connectionSeconds = 0;
  QString _manualProxy;
};
