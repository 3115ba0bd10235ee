#pragma once
// What the home and location screens show about servers and regions, and the
// one way a user chooses one. It reads the catalogue (APIs), the connection
// controller (HomeController) and the store, switches the main screen's tabs,
// and recomputes its lists whenever any of them (or the language) notifies;
// the screens only lay these lists out. All of these are handed in when it is
// made.
//
// List entries are maps, so QML reads them by name:
//   region      {code, name, count, selected, server}
//   group       {code, name, count, servers: [server...]}
//   psiphon     {code ("" = automatic), name, selected}
//   server      the Vpn record as a map, plus "selected" (its id is the stored one)

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "app/backend/vpn.h"
#include "app/connection/vpn_backend.h"

class APIs;
class HomeController;
class LanguageController;

class LocationPicker : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString vpnMode READ vpnMode NOTIFY changed)
  Q_PROPERTY(bool hideChina READ hideChina NOTIFY changed)
  Q_PROPERTY(QVariantList hotRegions READ hotRegions NOTIFY changed)
  Q_PROPERTY(QVariantList psiphonRegions READ psiphonRegions NOTIFY changed)
  Q_PROPERTY(QVariantList proxyGroups READ proxyGroups NOTIFY changed)
  Q_PROPERTY(QVariantList chinaServers READ chinaServers NOTIFY changed)
  Q_PROPERTY(QVariantList recentServers READ recentServers NOTIFY changed)
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
  Q_PROPERTY(QString regionLabel READ regionLabel NOTIFY changed)
  Q_PROPERTY(QVariantMap serverRow READ serverRow NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool catalogueEmpty READ catalogueEmpty NOTIFY changed)
  // The stored Psiphon configuration is usable (enabled, with server entries).
  // The country the home screen's map is centred on.
  Q_PROPERTY(QString mapCountry READ mapCountry NOTIFY changed)
  Q_PROPERTY(bool chinaModeAvailable READ chinaModeAvailable NOTIFY changed)

 public:
  // `home` outlives this object (it is made for the whole run). onInit() asks
  // `catalogue` for the screens' catalogue client (made for this screen or one
  // below it, so it lives as long as this object). `showTab` shows a tab of
  // the main screen (MainController::Tab). `language` (may be null) tells
  // when the texts change.
  LocationPicker(HomeController* home, std::function<APIs*()> catalogue,
                 std::function<void(int)> showTab, LanguageController* language,
                 QObject* parent = nullptr);

  QString vpnMode() const;
  bool hideChina() const;
  QVariantList hotRegions() const;
  QVariantList psiphonRegions() const;
  QVariantList proxyGroups() const;
  QVariantList chinaServers() const;
  QVariantList recentServers() const;
  QString selectedId() const;
  QString regionLabel() const;
  QVariantMap serverRow() const;
  bool loading() const;
  bool catalogueEmpty() const;
  bool chinaModeAvailable() const;
  QString mapCountry() const;

  // The state pill's text: connected and disconnected by their keys
  // ("connected", "not_connected"), the two passing states in capitals.
  Q_INVOKABLE static QString stateText(ConnectionStates::ConnectionState state);

  // Stores the server as the selected one, shows the home tab and connects
  // (or, when connected, stops the connection after 2 s; connectToVpn only
  // connects from Disconnected).
  Q_INVOKABLE void selectServer(const QVariant& server);
  void selectServer(const Vpn& server);
  // A Psiphon exit country ("" = automatic): stored, then any connection is
  // stopped and 600 ms later a new one starts with it. `showHome` switches to
  // the home tab first (the location screen's list does, the home chips not).
  Q_INVOKABLE void selectPsiphonRegion(const QString& code, bool showHome);
  // The power button: from Disconnected it checks the network first.
  Q_INVOKABLE void powerTap();
  // The mode switch: segment 0 international, 1 china.
  Q_INVOKABLE void switchMode(int segment);
  Q_INVOKABLE void showLocations();
  // Starts a catalogue load; used by the screens on first show and by
  // pull-to-refresh (done() tells when it ended).
  Q_INVOKABLE void loadServers();
  Q_INVOKABLE void refreshServers();

  Q_INVOKABLE void onInit();

  static QVariantMap toMap(const Vpn& server);
  static Vpn fromMap(const QVariantMap& map);

 signals:
  void changed();
  void refreshDone();

 private:
  APIs* _apis() const;
  HomeController* _home() const;
  ConnectionState _homeState() const;
  void _connectToVpn(const Vpn& server);
  void _disConnect();
  void _setSelectedServer(const Vpn& server);
  void _changeTab(int index);
  void _watchApis();
  // Runs `fn` after `ms` on the app clock (so a manual test clock moves it);
  // dropped with this object.
  void _after(double ms, std::function<void()> fn);

  HomeController* _homeController;
  std::function<APIs*()> _catalogue;
  std::function<void(int)> _showTab;
  QPointer<APIs> _watchedApis;
};
