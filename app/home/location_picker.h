#pragma once
// What the home and location screens show about servers and regions, and the
// one way a user chooses one. It reads the catalogue (APIs), the connection
// controller (HomeController) and the store, switches the main screen's tabs,
// and updates its lists (RegionLists, list models updated in place) and values
// whenever any of them (or the language) notifies; each value's signal is
// emitted only when it changed. All of these are handed in when it is made.
// The screens only lay these out.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/backend/vpn.h"
#include "app/catalogue/region_lists.h"
#include "app/connection/vpn_backend.h"

// The home screen's current-server row.
class CurrentServer {
  Q_GADGET
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString subtitle MEMBER subtitle)
  Q_PROPERTY(QString flag MEMBER flag)  // a country code; "" shows the icon
  Q_PROPERTY(QString icon MEMBER icon)
  Q_PROPERTY(bool tappable MEMBER tappable)

 public:
  QString title;
  QString subtitle;
  QString flag;
  QString icon;
  bool tappable = false;
  bool operator==(const CurrentServer& other) const = default;
};

class APIs;
class HomeController;
class LanguageController;

class LocationPicker : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString vpnMode READ vpnMode NOTIFY vpnModeChanged)
  // The stored Psiphon configuration is usable (enabled, with server entries).
  Q_PROPERTY(bool chinaModeAvailable READ chinaModeAvailable NOTIFY chinaModeAvailableChanged)
  Q_PROPERTY(bool hideChina READ hideChina NOTIFY hideChinaChanged)
  // The catalogue's load and whether it has servers (the waiting page).
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool catalogueEmpty READ catalogueEmpty NOTIFY loadingChanged)
  // The chosen server or Psiphon country as the home screen shows it.
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
  Q_PROPERTY(QString regionLabel READ regionLabel NOTIFY selectionChanged)
  Q_PROPERTY(CurrentServer serverRow READ serverRow NOTIFY selectionChanged)
  // The country the home screen's map is centred on.
  Q_PROPERTY(QString mapCountry READ mapCountry NOTIFY selectionChanged)
  Q_PROPERTY(RegionListModel* hotRegions READ hotRegions CONSTANT)
  Q_PROPERTY(RegionListModel* psiphonRegions READ psiphonRegions CONSTANT)
  Q_PROPERTY(ServerGroupListModel* proxyGroups READ proxyGroups CONSTANT)
  Q_PROPERTY(ServerListModel* chinaServers READ chinaServers CONSTANT)
  // At most 3, none when the settings hide them.
  Q_PROPERTY(ServerListModel* recentServers READ recentServers CONSTANT)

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
  RegionListModel* hotRegions() { return _lists.hotRegions(); }
  RegionListModel* psiphonRegions() { return _lists.psiphonRegions(); }
  ServerGroupListModel* proxyGroups() { return _lists.proxyGroups(); }
  ServerListModel* chinaServers() { return _lists.chinaServers(); }
  ServerListModel* recentServers() { return _lists.recentServers(); }
  QString selectedId() const;
  QString regionLabel() const;
  CurrentServer serverRow() const;
  bool loading() const;
  bool catalogueEmpty() const;
  bool chinaModeAvailable() const;
  QString mapCountry() const;

  // The state pill's text: connected and disconnected by their keys
  // ("connected", "not_connected"), the two passing states in capitals.
  Q_INVOKABLE static QString stateText(ConnectionStates::ConnectionState state);

  // Stores the server as the selected one, shows the home tab and connects
  // (or, when connected, stops the connection after 2 s; connectToVpn only
  // connects from Disconnected). A listed server is looked up by its id (a
  // server no list holds any more is ignored).
  Q_INVOKABLE void selectServer(const ServerItem& server);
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

 signals:
  void vpnModeChanged();
  void chinaModeAvailableChanged();
  void hideChinaChanged();
  void loadingChanged();
  void selectionChanged();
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
  // Brings the lists up to date and tells what changed.
  void _update();
  // Runs `fn` after `ms` on the app clock (so a manual test clock moves it);
  // dropped with this object.
  void _after(double ms, std::function<void()> fn);

  // The values as last told, to emit only what changed.
  struct Told {
    QString vpnMode;
    bool chinaModeAvailable = false;
    bool hideChina = false;
    bool loading = false;
    bool catalogueEmpty = true;
    QString selectedId;
    QString regionLabel;
    CurrentServer serverRow;
    QString mapCountry;
  };

  HomeController* _homeController;
  std::function<APIs*()> _catalogue;
  std::function<void(int)> _showTab;
  QPointer<APIs> _watchedApis;
  RegionLists _lists;
  Told _told;
};
