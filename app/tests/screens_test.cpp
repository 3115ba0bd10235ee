// The home, location and main screens on the real QML root, the real
// connection controller over scripted tunnel programs, the real catalogue
// client against the reference backend and a manual clock: the
// catalogue in the location screen, choosing servers and regions, the power
// button, the mode switch, the recent list, the labels, tab keep-alive and
// back, the start-up tasks and the foreground refresh.
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "app/base/app_clock.h"
#include "app/base/app_translations.h"
#include "app/base/config.h"
#include "app/base/network_status.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/home/location_picker.h"
#include "app/home/main_controller.h"
#include "app/home/startup_tasks.h"
#include "app/shell/controller_registry.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/support/qml_root.h"
#include "app/tests/support/scripted_child.h"

namespace {

// Generous: transitions and replies run in real time on a loaded machine.
constexpr int kWaitMs = 15000;

// Seeds thirteen servers whose ids follow their position: US is 1, jp 2, JP 3, the two DE 4 and 5,
// SG 6, HK 7, CN 8 and CA 13. The tests name cards and records by these ids, so a new country
// belongs at the end of the list.
QJsonObject catalogueSeed(const QJsonObject& settings = {
                              {"name", "Velmora"}, {"hide_china", 0}, {"hide_recent", 0}}) {
  QJsonArray servers;
  int id = 1;
  for (const QString code :
       {"US", "jp", "JP", "DE", "DE", "SG", "HK", "CN", "FR", "GB", "KR", "NL", "CA"}) {
    QJsonObject s = BackendProcess::server(id, QStringLiteral("198.51.100.%1").arg(id), code);
    // HK is left unmarked although the tests expect it among the China servers, so they also cover
    // a node that is recognised without the flag.
    if (code == QLatin1String("CN")) s.insert("is_china", 1);
    servers.append(s);
    ++id;
  }
  return BackendProcess::seed(servers, settings);
}

// A usable configuration: enabled, with server entries that aren't blank. US and JP are the listed
// regions, and the label tests rely on KR and ZZ not being among them.
const QString kPsiphon = QStringLiteral(
    R"({"enabled":true,"embedded_server_entries":"E","client_config":{},"servers":[)"
    R"({"country":"US","country_name":"United States"},{"country":"JP","country_name":"Japan"}]})");

}  // namespace

// Each test that needs the screens calls start(), or open() when the catalogue may be empty or
// isn't of interest, and then drives the real controllers through the registry. The clock, the
// network state, the host and the list of scripted programs are global, so open() sets them up and
// cleanup() undoes what would reach the next test.
class ScreensTest : public QObject {
  Q_OBJECT

 private:
  BackendProcess _backend;
  QmlRoot _root;
  VpnProcesses::Parts _programParts;  // scripted programs, a memory proxy store
  // Holds the program files, the log and the proxy backup; it belongs to the test object because
  // those paths are used by each test that starts a tunnel.
  QTemporaryDir _programs;

  AppClock& clock() { return AppClock::instance(); }
  // These three use find(), which gives null until a screen has registered the controller, so
  // start() checks for null while it waits. home() uses get() instead, which may make the
  // controller.
  APIs* apis() { return ControllerRegistry::instance().find<APIs>(); }
  MainController* mc() { return ControllerRegistry::instance().find<MainController>(); }
  LocationPicker* picker() { return ControllerRegistry::instance().find<LocationPicker>(); }
  HomeController* home() { return ControllerRegistry::instance().get<HomeController>(); }
  // Counts the programs started since open() cleared the list, including those that have ended:
  // after a disconnect it is still 1.
  int children() { return static_cast<int>(ScriptedChild::started().size()); }
  // The newest scripted tunnel program says one event line.
  void say(const QByteArray& line) {
    // A failing QVERIFY in a helper returns from the helper and not from the test that called it,
    // so the caller goes on with its next line.
    QVERIFY(children() > 0 && ScriptedChild::started().last());
    ScriptedChild::started().last()->say(line);
  }
  // Connected to `id` through the power path, as the user would.
  void connectedTo(const QString& id) {
    // Has to come first: it stores the choice, and the next line reads the server back from the
    // preferences.
    home()->setSelectedServer(record(id));
    home()->connectToVpn(Pref::vpn<Vpn>());
    // The program starts asynchronously, and there is nobody to speak the "connected" line until
    // it is there.
    QTRY_VERIFY_WITH_TIMEOUT(children() > 0, kWaitMs);
    say(R"({"event":"state","state":"connected"})");
    QCOMPARE(home()->vpnState(), ConnectionStates::Connected);
  }

  // The backend with `seed` and the root through the splash, with
  // `startUp` (or no-op start-up tasks), scripted programs, a network and a
  // fresh store (after `setup`).
  void open(const QJsonObject& seed, const std::function<void()>& setup = {},
            std::shared_ptr<StartupTasks> startUp = {}) {
    QVERIFY(_backend.start(seed));
    // The address is known once the backend runs, and the client reads it when the screens come
    // up, so this stands between the two.
    Config::setHostOverride(_backend.base());
    // Set before the root starts, so that the splash delay is measured on the manual clock and
    // passes when the test says so.
    clock().setManual(true);
    _root.parts.startup =
        startUp ? std::move(startUp) : std::make_shared<StartupTasks>(StartupTasks::Tasks{});
    // A new set of processes for each test, built from the shared parts. cleanup() takes it out
    // again and waits for its programs to end.
    _root.parts.processes = std::make_shared<VpnProcesses>(_programParts);
    NetworkStatus::setOverride([] { return true; });
    // The list is static and would otherwise still hold the programs of the previous test, which
    // would throw off children().
    ScriptedChild::started().clear();
    QVERIFY(_root.startAtSplash([&] {
      Pref::setIsIntro();
      if (setup) setup();
    }));
    // Moves the splash past its delay; real waiting would not help while the clock is manual.
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("homeScreen")), kWaitMs);
  }
  // The same, waited until the main screen shows the loaded catalogue.
  void start(const QJsonObject& seed = catalogueSeed(), const std::function<void()>& setup = {},
             std::shared_ptr<StartupTasks> startUp = {}) {
    open(seed, setup, std::move(startUp));
    // The client may not be registered yet, hence the null check first. This never holds for an
    // empty catalogue, so tests without servers use open().
    QTRY_VERIFY_WITH_TIMEOUT(apis() && !apis()->loading() && !apis()->servers().isEmpty(), kWaitMs);
    // The settings are waited for separately from the servers, since hide_china and hide_recent
    // decide what the lists show.
    QTRY_VERIFY_WITH_TIMEOUT(Pref::box()->contains(Pref::kSettingsModel), kWaitMs);
    QVERIFY(picker());
  }

  QQuickItem* item(const QString& name) { return _root.find(name); }
  // Uses focus and Return instead of a mouse click, so the test depends on no coordinates and also
  // shows that the control can be reached from the keyboard. The item must be visible before it is
  // given the focus.
  void press(const QString& name) {
    QQuickItem* it = item(name);
    QVERIFY2(it, qPrintable(name));
    QTRY_VERIFY_WITH_TIMEOUT(it->isVisible(), kWaitMs);
    it->forceActiveFocus();
    QTest::keyClick(_root.window(), Qt::Key_Return);
  }
  QString text(const QString& name) {
    QQuickItem* it = item(name);
    // A missing item gives its name in the text, so a failed comparison says what was not found
    // instead of showing an empty string.
    return it ? it->property("text").toString() : QStringLiteral("<no %1>").arg(name);
  }
  // An unknown id gives an empty Vpn, so a wrong id in a test shows up later as an empty selection
  // and not here.
  Vpn record(const QString& id) {
    for (const Vpn& s : apis()->servers())
      if (s.id == id) return s;
    return {};
  }
  // The map form in which the picker hands a server to QML and takes it back.
  QVariantMap server(const QString& id) { return LocationPicker::toMap(record(id)); }

 private slots:
  void initTestCase() {
    VpnDiagLog::setPath(_programs.filePath(QStringLiteral("vpn.log")));
    // Puts empty files under both program names in the temporary directory. They are there to be
    // found; the scripted launcher below provides the behaviour.
    for (bool psiphon : {false, true}) {
      QFile f(QDir(_programs.path()).filePath(ProcessVpnBackend::programName(psiphon)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The proxy store lives in memory and its backup goes to the temporary directory, so a test
    // connection leaves the machine's proxy settings alone.
    _programParts = {
        _programs.path(), ScriptedChild::launcher(),
        std::make_shared<SystemProxy>(std::make_shared<MemoryProxyStore>(),
                                      _programs.filePath("proxy_backup.json").toStdString()),
        _programs.filePath(QStringLiteral("psiphon"))};
  }

  void cleanup() {
    // The screens go first, while the processes and the backend they use still exist. The warnings
    // are kept and checked on the last line, because a failing check returns at once and would
    // skip the steps that restore the global state.
    const QStringList warnings = _root.stop();
    // Takes the pointer out of the root's parts, so the next test can't pick up processes that are
    // already stopped.
    if (auto processes = std::exchange(_root.parts.processes, {})) {
      processes->stop();
      // The proxy is put back in the background, so stopping alone doesn't mean that it is done.
      processes->waitForProxy();
      QTRY_COMPARE_WITH_TIMEOUT(processes->childrenRunning(), 0, kWaitMs);
    }
    NetworkStatus::setOverride({});
    clock().setManual(false);
    _root.parts.startup.reset();
    _backend.stop();
    Config::setHostOverride({});
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  void catalogueLoadsIntoTheLocationScreen() {
    start();
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("locationScreen")), kWaitMs);
    QVERIFY(item(QStringLiteral("locationTabs"))->isVisible());
    // "jp" and "JP" are two groups, both first; China nodes only in the China tab.
    QStringList codes;
    for (const auto& g : picker()->proxyGroups()) codes << g.toMap().value("code").toString();
    // The group codes are compared as written, which keeps "JP" and "jp" apart here, while the hot
    // regions count them together.
    QCOMPARE(codes.mid(0, 3), (QStringList{"JP", "jp", "US"}));
    QVERIFY(!codes.contains("HK") && !codes.contains("CN"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("group_DE")), kWaitMs);
    // A group is collapsed when first shown; its header toggles it.
    QVERIFY(!item(QStringLiteral("serverCard_4")));
    // Opens the group, which creates the cards for ids 4 and 5. The second press has to remove
    // them again and not just hide them, since the test looks for the item itself.
    press(QStringLiteral("groupHeader_DE"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("serverCard_4")), kWaitMs);
    QVERIFY(item(QStringLiteral("serverCard_5")));
    press(QStringLiteral("groupHeader_DE"));
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("serverCard_4")), kWaitMs);
    QStringList china;
    for (const auto& s : picker()->chinaServers())
      china << s.toMap().value("countryCode").toString();
    // Catalogue order, id 7 before id 8.
    QCOMPARE(china, (QStringList{"HK", "CN"}));
  }

  void anEmptyListStillPullsToRefresh() {
    // start() would time out here, because it waits for a catalogue that isn't empty.
    open(BackendProcess::seed());  // no servers
    // Waits for the screen transition to end before the tab is changed.
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("screenStack"))->property("busy").toBool(),
                             kWaitMs);
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("notFoundPage")) &&
                                 item(QStringLiteral("notFoundPage"))->isVisible() &&
                                 !apis()->loading(),
                             kWaitMs);
    // The start-up and the screen itself have already loaded the list, so the test compares
    // against a count taken here and not against a fixed number.
    const int before = _backend.count(QStringLiteral("GET /api/server/all"));
    QQuickItem* list = item(QStringLiteral("proxyList"));
    // A point in the middle of the list, 40 pixels below its top, in window coordinates as the
    // mouse functions expect.
    const QPoint from = list->mapToScene(QPointF(list->width() / 2, 40)).toPoint();
    QTest::mousePress(_root.window(), Qt::LeftButton, {}, from);
    // Thirty steps of 10 pixels, 5 ms apart, add up to a 300 pixel pull. One single jump would not
    // look like a drag to the list.
    for (int dy = 10; dy <= 300; dy += 10) {
      QTest::mouseMove(_root.window(), from + QPoint(0, dy), 5);
    }
    QTest::mouseRelease(_root.window(), Qt::LeftButton, {}, from + QPoint(0, 300), 5);
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /api/server/all")), before + 1,
                              kWaitMs);
    // The first refresh has to finish before F5, so that the key starts a request of its own.
    QTRY_VERIFY_WITH_TIMEOUT(!list->property("refreshing").toBool(), kWaitMs);
    // The same from the keyboard.
    QTest::keyClick(_root.window(), Qt::Key_F5);
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /api/server/all")), before + 2,
                              kWaitMs);
  }

  void hiddenChinaNodesAppearNowhere() {
    start(catalogueSeed({{"name", "Velmora"}, {"hide_china", 1}, {"hide_recent", 0}}));
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("locationScreen")), kWaitMs);
    // Without China servers there is one list left and nothing to switch between, so the tab bar
    // goes as well.
    QVERIFY(!item(QStringLiteral("locationTabs"))->isVisible());
    QVERIFY(!item(QStringLiteral("chinaList"))->isVisible());
    QStringList hot;
    for (const auto& r : picker()->hotRegions()) hot << r.toMap().value("code").toString();
    // At most 8, "JP" and "US" first; the two codes "jp"/"JP" count as one region here.
    QCOMPARE(hot, (QStringList{"JP", "US", "DE", "CA", "FR", "GB", "KR", "NL"}));
    // Ids 2 ("jp") and 3 ("JP") together.
    QCOMPARE(picker()->hotRegions().first().toMap().value("count").toInt(), 2);
  }

  void choosingAServerWhileDisconnectedStoresItAndConnects() {
    start();
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("groupHeader_US")), kWaitMs);
    press(QStringLiteral("groupHeader_US"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("serverCard_1")), kWaitMs);
    press(QStringLiteral("serverCard_1"));
    QCOMPARE(Pref::vpn<Vpn>().id, QStringLiteral("1"));
    QCOMPARE(home()->selectedServer().id, QStringLiteral("1"));
    QCOMPARE(mc()->currentTab(), 0);
    // The state changes within the key press, while the program appears later and has to be waited
    // for.
    QCOMPARE(home()->vpnState(), ConnectionStates::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(children(), 1, kWaitMs);
  }

  void choosingAServerWhileConnectedStopsAfterTwoSeconds() {
    start();
    connectedTo(QStringLiteral("1"));
    // Passed as a QVariant holding a map, the way a QML delegate would hand it over.
    picker()->selectServer(QVariant(server("6")));
    QCOMPARE(Pref::vpn<Vpn>().id, QStringLiteral("6"));
    QCOMPARE(mc()->currentTab(), 0);
    // Checks both sides of the limit: still connected at 1999 ms, stopped at 2000 ms.
    clock().advance(1999);
    QCOMPARE(home()->vpnState(), ConnectionStates::Connected);
    clock().advance(1);
    // connectToVpn from "connected" stops; the chosen server waits for the next tap.
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    // No second program was started: the one counted is the one that was stopped.
    QCOMPARE(children(), 1);
  }

  void powerButtonByState_data() {
    using namespace ConnectionStates;
    QTest::addColumn<ConnectionState>("state");
    QTest::addColumn<bool>("network");
    QTest::addColumn<QString>("label");
    QTest::addColumn<ConnectionState>("after");
    // Counts the programs left in the list after the press. For the rows that stop a tunnel, the 1
    // is the program from the preparation and no new one.
    QTest::addColumn<int>("started");
    QTest::newRow("disconnected connects") << Disconnected << true << "Connect" << Connecting << 1;
    QTest::newRow("no network: nothing starts")
        << Disconnected << false << "Connect" << Disconnected << 0;
    QTest::newRow("connecting stops") << Connecting << true << "Disconnect" << Disconnected << 1;
    // The network is off and the press must still disconnect; a check before stopping would leave
    // the user unable to end the tunnel.
    QTest::newRow("connected stops without a network check")
        << Connected << false << "Disconnect" << Disconnected << 1;
    QTest::newRow("reconnect stops") << Reconnecting << true << "Disconnect" << Disconnected << 1;
  }
  void powerButtonByState() {
    QFETCH(ConnectionState, state);
    QFETCH(bool, network);
    QFETCH(QString, label);
    QFETCH(ConnectionState, after);
    QFETCH(int, started);
    start();
    if (state != ConnectionStates::Disconnected) {
      connectedTo(QStringLiteral("3"));
      if (state == ConnectionStates::Connecting) {
        // A second connection that is not told "connected" stays in the connecting state. The
        // first program is then taken off the list, so that the row's expected count of 1 means
        // this second one.
        home()->disConnect();
        home()->connectToVpn(Pref::vpn<Vpn>());
        QTRY_COMPARE_WITH_TIMEOUT(children(), 2, kWaitMs);
        ScriptedChild::started().removeFirst();
      }
      if (state == ConnectionStates::Reconnecting)
        say(R"({"event":"state","state":"reconnecting"})");
      QCOMPARE(home()->vpnState(), state);
    } else {
      // With nothing to connect to, the button would have no server to start, so one is stored
      // without connecting.
      Pref::setVpn(record(QStringLiteral("3")));
    }
    // Replaces the network state after the preparation, which needed the working network that
    // open() had set.
    NetworkStatus::setOverride([network] { return network; });
    QCOMPARE(item(QStringLiteral("powerButton"))->property("label").toString(), label);
    press(QStringLiteral("powerButton"));
    QCOMPARE(home()->vpnState(), after);
    QTRY_COMPARE_WITH_TIMEOUT(children(), started, kWaitMs);
    // The user is told why nothing started. In the connected row no message is expected, because
    // stopping doesn't ask for the network.
    if (!network && state == ConnectionStates::Disconnected)
      QCOMPARE(MyDialogs::instance().lastMessage(), QStringLiteral("No Internet Connection"));
  }

  void stateTexts_data() {
    using namespace ConnectionStates;
    QTest::addColumn<ConnectionState>("state");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    QTest::newRow("disconnected") << Disconnected << "Not Connected"
                                  << "未连接";
    QTest::newRow("connected") << Connected << "Connected"
                               << "已连接";
    // Connecting and reconnecting read the same in both languages, and the test pins that down.
    QTest::newRow("connecting") << Connecting << "CONNECTING"
                                << "CONNECTING";
    QTest::newRow("reconnect") << Reconnecting << "RECONNECT"
                               << "RECONNECT";
  }
  // Uses the static stateText() alone and opens no screen.
  void stateTexts() {
    QFETCH(ConnectionState, state);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    AppTranslations::setCurrentLocale(QStringLiteral("en"));
    QCOMPARE(LocationPicker::stateText(state), en);
    AppTranslations::setCurrentLocale(QStringLiteral("zh"));
    QCOMPARE(LocationPicker::stateText(state), zh);
    // The locale is global, and the later tests compare English labels.
    AppTranslations::resetLocale();
  }

  void statusPillTimeAndTraffic() {
    start();
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("Not Connected"));
    QCOMPARE(text(QStringLiteral("powerHint")), QStringLiteral("Tap to connect"));
    QCOMPARE(text(QStringLiteral("durationText")), QStringLiteral("00:00:00"));
    connectedTo(QStringLiteral("2"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("Connected"));
    QCOMPARE(text(QStringLiteral("powerHint")), QStringLiteral("Tap to disconnect"));
    QVERIFY(item(QStringLiteral("regionLine"))->isVisible());
    // Moves the connection time forward by 62 seconds. The shown text is compared with the
    // controller's own and then with the zero value, which would catch a display that doesn't
    // move.
    clock().advance(62000);
    // "in" goes to the download cell and "out" to the upload cell. The units step by 1024: 2048 /
    // 1024 gives 2 Kb/s, and 1048576 / 1024 / 1024 gives 1 Mb/s.
    say(R"({"event":"bytes","in":2048,"out":1048576})");
    QCOMPARE(text(QStringLiteral("durationText")), home()->status().duration);
    QVERIFY(text(QStringLiteral("durationText")) != QStringLiteral("00:00:00"));
    QCOMPARE(item(QStringLiteral("downloadCell"))->property("value").toString(),
             QStringLiteral("2 Kb/s"));
    QCOMPARE(item(QStringLiteral("uploadCell"))->property("value").toString(),
             QStringLiteral("1 Mb/s"));
    say(R"({"event":"state","state":"reconnecting"})");
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("RECONNECT"));
    // While reconnecting the button still offers to disconnect, which matches the "reconnect
    // stops" row of powerButtonByState.
    QCOMPARE(item(QStringLiteral("powerButton"))->property("label").toString(),
             QStringLiteral("Disconnect"));
  }

  void modeSwitchOnlyWithAUsablePsiphonConfiguration() {
    start();
    // Enabled but with blank server entries, which isn't usable, so the switch stays hidden. The
    // flag alone must not be enough to show it.
    Pref::setPsiphonConfigJson(
        QStringLiteral(R"({"enabled":true,"embedded_server_entries":"  "})"));
    QVERIFY(!item(QStringLiteral("modeToggle"))->isVisible());
    Pref::setPsiphonConfigJson(kPsiphon);
    // Checked without waiting, since the switch follows the stored configuration at once.
    QVERIFY(item(QStringLiteral("modeToggle"))->isVisible());
    press(QStringLiteral("segment1"));
    QCOMPARE(home()->vpnMode(), VpnModes::china);
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QCOMPARE(text(QStringLiteral("modeHint")),
             AppTranslations::tr(QStringLiteral("mode_china_hint")));
  }

  void psiphonRegionWhileConnectedRestartsAfter600ms() {
    // These values are stored before the screens are made, so the controller comes up in China
    // mode with the region US already chosen.
    start(catalogueSeed(), [] {
      Pref::setVpnMode(QStringLiteral("china"));
      Pref::setPsiphonRegion(QStringLiteral("US"));
      Pref::setPsiphonConfigJson(kPsiphon);
    });
    Pref::setPsiphonConfigJson(kPsiphon);
    QCOMPARE(home()->vpnMode(), VpnModes::china);
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("psiphonTile0")), kWaitMs);
    home()->connectToVpn(Pref::vpn<Vpn>());
    QTRY_COMPARE_WITH_TIMEOUT(children(), 1, kWaitMs);
    say(R"({"event":"state","state":"connected"})");
    press(QStringLiteral("psiphonTile0"));  // automatic
    // Automatic is stored as an empty region. It replaces "US", so this is a real change and has
    // to restart the tunnel.
    QCOMPARE(Pref::psiphonRegion(), QString());
    QCOMPARE(mc()->currentTab(), 0);
    // The old tunnel is stopped at once, and the new one starts after a pause: still disconnected
    // at 599 ms, connecting at 600 ms.
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    clock().advance(599);
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    clock().advance(1);
    QCOMPARE(home()->vpnState(), ConnectionStates::Connecting);
    // Two in total, the stopped program and the restarted one.
    QTRY_COMPARE_WITH_TIMEOUT(children(), 2, kWaitMs);
  }

  void regionLabelRules_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("countryNames");
    QTest::addColumn<QString>("label");
    // The label is the country name without the city that the stored text carries.
    QTest::newRow("international") << "international"
                                   << ""
                                   << "Korea Seoul"
                                   << "South Korea";
    // The country code is still "kr" here, so the empty label shows that a record without names
    // gets no label from its code.
    QTest::newRow("international, no names") << "international"
                                             << ""
                                             << ""
                                             << "";
    QTest::newRow("china automatic") << "china"
                                     << ""
                                     << ""
                                     << "Auto select";
    QTest::newRow("china listed") << "china"
                                  << "JP"
                                  << ""
                                  << "Japan";
    // KR isn't in the configuration's list, so its name has to come from somewhere else than the
    // list that names JP.
    QTest::newRow("china unlisted") << "china"
                                    << "KR"
                                    << ""
                                    << "South Korea";
    // A code that neither source knows gives an empty label and not the bare code.
    QTest::newRow("china unknown code") << "china"
                                        << "ZZ"
                                        << ""
                                        << "";
  }
  void regionLabelRules() {
    QFETCH(QString, mode);
    QFETCH(QString, region);
    QFETCH(QString, countryNames);
    QFETCH(QString, label);
    start();
    Pref::setPsiphonConfigJson(kPsiphon);
    home()->switchMode(vpnModeFromName(mode));
    Pref::setPsiphonRegion(region);
    // The stored server is Korean in each row, so "Japan" and "Auto select" show that China mode
    // goes by the Psiphon region and ignores the server.
    Pref::setVpn(Vpn::fromJson(
        QJsonObject{{"id", 9}, {"country_code", "kr"}, {"country_names", countryNames}}));
    QCOMPARE(picker()->regionLabel(), label);
  }

  void recentServers_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("hideRecent");
    QTest::addColumn<int>("shown");
    const auto list = [](int n) {
      QJsonArray a;
      // Ids start at 100, well clear of the catalogue's 1 to 13, so no recent server can be
      // mistaken for one from the catalogue.
      for (int i = 0; i < n; ++i) a.append(BackendProcess::server(100 + i, "192.0.2.1", "JP"));
      return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    };
    QTest::newRow("four stored, three shown") << list(4) << 0 << 3;
    QTest::newRow("one") << list(1) << 0 << 1;
    QTest::newRow("hidden by the settings") << list(2) << 1 << 0;
    // Valid JSON of the wrong kind. Like the broken text in the next row, it must give an empty
    // list and leave the screen working.
    QTest::newRow("not an array") << QStringLiteral("{\"a\":1}") << 0 << 0;
    QTest::newRow("undecodable") << QStringLiteral("[{") << 0 << 0;
  }
  void recentServers() {
    QFETCH(QString, stored);
    QFETCH(int, hideRecent);
    QFETCH(int, shown);
    start(catalogueSeed({{"name", "Velmora"}, {"hide_china", 0}, {"hide_recent", hideRecent}}));
    // Writes the raw text into the store, which is how the malformed rows get in. The picker and
    // the screen have to follow without a restart.
    Pref::box()->put(Pref::kRecentServers, stored);
    QCOMPARE(picker()->recentServers().size(), shown);
    QCOMPARE(item(QStringLiteral("recentServers"))->isVisible(), shown > 0);
    // Cards are numbered from 0, so three shown servers end with recentCard2.
    if (shown > 0) QVERIFY(item(QStringLiteral("recentCard%1").arg(shown - 1)));
  }

  void locationsTabLoadsOnlyOnASecondVisitWithAnEmptyCatalogue() {
    start(catalogueSeed(), [] {});
    const int before = _backend.count(QStringLiteral("GET /api/server/all"));
    // The first visit: only the screen's own load.
    mc()->changeTab(MainController::Locations);
    QTRY_VERIFY_WITH_TIMEOUT(!apis()->loading(), kWaitMs);
    // One more request than before, from the screen being made. The catalogue holds servers, so
    // changeTab() adds none.
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /api/server/all")), before + 1,
                              kWaitMs);
    mc()->changeTab(MainController::Connect);
    mc()->changeTab(MainController::Locations);  // catalogue not empty: nothing
    // A request that shouldn't come needs time to arrive before the count can show that it didn't.
    QTest::qWait(200);
    QCOMPARE(_backend.count(QStringLiteral("GET /api/server/all")), before + 1);
    // Back on a secondary tab shows tab 0; on tab 0 it is let through.
    QVERIFY(mc()->handleBack());
    QCOMPARE(mc()->currentTab(), 0);
    QVERIFY(!mc()->handleBack());
    QVERIFY(item(QStringLiteral("locationScreen")));  // kept alive
  }

  void startUpTasksRunOncePerRunInOrder() {
    QStringList order;
    // The test holds the promise, so it decides when the update task ends. Both the task and the
    // test use it, hence the shared pointer.
    auto update = std::make_shared<QPromise<void>>();
    // The tasks are given in the order update, notices, report, but they are expected to run as
    // report, update, notices.
    open(catalogueSeed(), {},
         std::make_shared<StartupTasks>(StartupTasks::Tasks{[&] {
                                                              order << "update";
                                                              update->start();
                                                              return update->future();
                                                            },
                                                            [&] {
                                                              order << "notices";
                                                              return QtFuture::makeReadyFuture();
                                                            },
                                                            [&] { order << "report"; }}));
    QTRY_VERIFY_WITH_TIMEOUT(order.size() >= 2, kWaitMs);
    // The report runs first and nothing waits for it; the update has begun and its future is still
    // open.
    QVERIFY2(order == (QStringList{"report", "update"}), qPrintable(order.join(",")));
    QTest::qWait(50);
    QCOMPARE(order.size(), 2);  // notices wait for the update dialog
    // Finishing the future is what lets the notices run.
    update->finish();
    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"report", "update", "notices"}), kWaitMs);
    // A new main screen (sign-out) repeats nothing.
    Navigator::instance().replaceAll(QStringLiteral("MainScreen"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("homeScreen")), kWaitMs);
    // Leaves the new main screen time to start the tasks again if it were going to; the count must
    // stay at 3.
    QTest::qWait(100);
    QCOMPARE(order.size(), 3);
  }

  void foregroundRefreshesAStaleCatalogue() {
    start();
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The client now reads the time from "now", captured by reference, so adding to the variable
    // moves its clock.
    apis()->setClock([&now] { return now; });
    QTRY_VERIFY_WITH_TIMEOUT(!apis()->loading(), kWaitMs);
    // A fresh load made under the new clock, so that the age of the catalogue is counted from
    // "now" and not from the load at start-up.
    QVERIFY(apis()->loadServers().isValid());
    QTRY_VERIFY_WITH_TIMEOUT(!apis()->loading(), kWaitMs);
    const int before = _backend.count(QStringLiteral("GET /api/server/all"));
    // At 59 seconds the catalogue still counts as fresh and coming back loads nothing. Two more
    // seconds make it 61, and one request follows.
    now += 59000;
    mc()->onResumed();
    QTest::qWait(100);
    QCOMPARE(_backend.count(QStringLiteral("GET /api/server/all")), before);
    now += 2000;
    mc()->onResumed();
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /api/server/all")), before + 1,
                              kWaitMs);
  }
};

// Unlike the other two tests, this one shows real windows and sends key and mouse events, so it
// needs the full GUI application.
QTEST_MAIN(ScreensTest)
#include "screens_test.moc"
