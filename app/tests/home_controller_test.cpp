// The connection controller's rules over scripted tunnel programs and a
// manual clock: the power-button toggle, mode switches, the cipher rewrite,
// the recent list, the counters and stored totals, the dialogs, the size
// texts and the reports that reach the reference backend.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/account/auth_services.h"
#include "app/base/app_clock.h"
#include "app/base/config.h"
#include "app/base/network_status.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/connection/ovpn_config_writer.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/support/connection_reset.h"
#include "app/tests/support/scripted_child.h"

namespace {

// Upper limit in milliseconds for waits on a child program, the sign-in, a backend report or the
// teardown. These are ceilings and not fixed delays, so a large value costs time only when
// something goes wrong.
constexpr int kWaitMs = 15000;

Vpn server(const QString& id, const QString& config = {}) {
  Vpn v;
  v.id = id;
  v.serverIp = QStringLiteral("10.0.0.") + id;
  v.countryCode = QStringLiteral("DE");
  v.serverAddress =
      config.isEmpty() ? QStringLiteral("client\nremote 10.0.0.%1 1194").arg(id) : config;
  v.username = QStringLiteral("u");
  v.password = QStringLiteral("p");
  return v;
}

}  // namespace

// The tests drive the controller the way the screen does and then look at three places: its own
// state, the values in Pref and the children recorded by ScriptedChild. Preferences, process owner
// and child list are renewed before each test. The dialog and kill counters are not, so tests
// compare those with a value read beforehand.
class HomeControllerTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  std::shared_ptr<MemoryProxyStore> _store;
  // Filled once in initTestCase; init builds a new VpnProcesses from it for each test.
  VpnProcesses::Parts _parts;
  std::shared_ptr<VpnProcesses> _processes;

  // Looked up on each call instead of being kept in a field, because a test may reset the scopes
  // halfway and must then reach the current instance.
  HomeController* home() { return ControllerScopes::instance().get<HomeController>(); }
  // n counts from one over the programs started since init cleared the list. Callers check the
  // result for null before using it.
  ScriptedChild* child(int n = 1) { return ScriptedChild::waitForStarted(n, kWaitMs); }
  // Connects and brings the scripted core up.
  ScriptedChild* connectUp(const Vpn& v) {
    // Must be read before connecting. With one child already listed n is 2, the one about to
    // start; read afterwards, a child that is already listed would push n to 3 and the wait would
    // be for a program nobody starts.
    const int n = static_cast<int>(ScriptedChild::started().size()) + 1;
    // This is the toggle behind the power button, so connectUp needs a disconnected controller. In
    // another state the call would stop the tunnel, and no new child would arrive.
    home()->connectToVpn(v);
    ScriptedChild* c = child(n);
    if (!c) return nullptr;
    // The tests check the controller directly after this line without waiting, so they rely on the
    // event being handled before say() returns.
    c->say(R"({"event":"state","state":"connected"})");
    return c;
  }

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("vpn.log")));
    QString programs = _dir.filePath(QStringLiteral("programs"));
    QDir().mkpath(programs);
    // Opening for writing leaves an empty file under each of the two program names. There is
    // nothing in them to run; the launcher placed in _parts comes from ScriptedChild.
    for (bool psiphon : {false, true}) {
      QFile f(QDir(programs).filePath(ProcessVpnBackend::programName(psiphon)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    _store = std::make_shared<MemoryProxyStore>();
    // The braces match by position: program folder, launcher, system proxy, psiphon folder. The
    // order must follow the declaration of VpnProcesses::Parts.
    _parts = {
        programs, ScriptedChild::launcher(),
        std::make_shared<SystemProxy>(_store, _dir.filePath("proxy_backup.json").toStdString()),
        _dir.filePath(QStringLiteral("psiphon"))};
    addConnectionFactories(_processes);
    Config::setHostOverride(
        QStringLiteral("http://127.0.0.1:9"));  // reports go nowhere unless a test starts a backend
  }

  // Qt Test runs this before each test function and also before each data row, so rows do not
  // share preferences or children.
  void init() {
    // The counter outlives the call and gives store1, store2 and so on, which keeps totals, login
    // and recent servers of one test out of the next.
    static int n = 0;
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store%1").arg(++n))));
    // From here connection time moves by advance(), so a test can expect exact seconds however
    // long it really runs.
    AppClock::instance().setManual(true);
    // An empty function removes the override that the network test leaves behind.
    NetworkStatus::setOverride({});
    ScriptedChild::started().clear();
    _processes = std::make_shared<VpnProcesses>(_parts);
  }

  // Runs after a failed test too, and a teardown that does not finish within the limit is itself
  // reported as a failure.
  void cleanup() { QVERIFY(resetConnectionTest(_processes, kWaitMs)); }

  void oneInstanceSurvivesTheScreenStack() {
    Navigator::instance().replaceAll(QStringLiteral("MainScreen"));
    HomeController* first = home();
    Navigator::instance().replaceAll(QStringLiteral("SignInScreen"));
    // deleteLater() acts only when the event loop gets to it. Delivering the deferred deletions
    // here means a controller dropped by the screen change would really be gone before the
    // comparison.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(home(), first);
  }

  void powerButtonTogglesFromEachState_data() {
    using namespace ConnectionStates;
    QTest::addColumn<ConnectionState>("reached");  // the stage the tunnel is in when pressed
    QTest::addColumn<ConnectionState>("after");
    QTest::addColumn<int>("children");  // programs started in all
    QTest::newRow("disconnected: connects") << Disconnected << Connecting << 1;
    QTest::newRow("connecting: stops") << Connecting << Disconnected << 1;
    QTest::newRow("connected: stops") << Connected << Disconnected << 1;
    QTest::newRow("reconnect: stops") << Reconnecting << Disconnected << 1;
  }
  // Brings the tunnel to the wanted stage with a first press, then tests the second. In the
  // "connected" row the first press starts child 1 and the second stops it, so the count stays 1.
  // The "disconnected" row skips the preparation, and its only press starts the child.
  void powerButtonTogglesFromEachState() {
    QFETCH(ConnectionState, reached);
    QFETCH(ConnectionState, after);
    QFETCH(int, children);
    const Vpn v = server(QStringLiteral("1"));
    if (reached != ConnectionStates::Disconnected) {
      home()->connectToVpn(v);
      ScriptedChild* c = child();
      QVERIFY(c);
      if (reached == ConnectionStates::Connected)
        c->say(R"({"event":"state","state":"connected"})");
      if (reached == ConnectionStates::Reconnecting)
        c->say(R"({"event":"state","state":"reconnecting"})");
      QCOMPARE(home()->vpnState(), reached);
    }
    home()->connectToVpn(v);
    QCOMPARE(home()->vpnState(), after);
    // The stored flag and the timer already count as on while connecting; both are off only in
    // Disconnected.
    QCOMPARE(Pref::isVpnConnected(), after != ConnectionStates::Disconnected);
    QCOMPARE(home()->timerRunning(), after != ConnectionStates::Disconnected);
    // Leaves time for a program started late to appear, so that a stop followed by an unwanted
    // restart would show as 2 children.
    QTest::qWait(50);
    QCOMPARE(ScriptedChild::started().size(), children);
  }

  void modeSwitchWhileConnectedStopsAndStartsNothing() {
    QVERIFY(connectUp(server(QStringLiteral("1"))));
    QCOMPARE(home()->vpnState(), ConnectionStates::Connected);
    const int kills = ScriptedChild::kills();
    QSignalSpy modes(home(), &HomeController::vpnModeChanged);
    home()->switchMode(VpnModes::china);
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    QCOMPARE(home()->vpnMode(), VpnModes::china);
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QCOMPARE(modes.count(), 1);
    home()->switchMode(VpnModes::china);  // same mode: nothing
    QCOMPARE(modes.count(), 1);
    QTest::qWait(50);
    QCOMPARE(ScriptedChild::started().size(), 1);
    // One more kill in total: the first switch stopped the tunnel, and repeating the same mode
    // stopped nothing.
    QCOMPARE(ScriptedChild::kills(), kills + 1);
  }

  void chinaModeNeedsAUsableConfiguration() {
    const int dialogs = MyDialogs::instance().count();
    home()->switchMode(VpnModes::china);
    home()->connectToVpn(server(QStringLiteral("1")));
    QCOMPARE(MyDialogs::instance().count(), dialogs + 1);
    QCOMPARE(MyDialogs::instance().lastMessage(),
             QStringLiteral("中国增强模式暂不可用，请稍后再试"));
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    QVERIFY(!Pref::isVpnConnected());

    // The spy has to exist before the preference is written, and the count is read right after, so
    // the signal must arrive during the setter.
    QSignalSpy changed(home(), &HomeController::psiphonConfigChanged);
    Pref::setPsiphonConfigJson(QStringLiteral(
        R"({"enabled":true,"embedded_server_entries":"E1","client_config":{"SponsorId":"S"}})"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(home()->chinaModeAvailable());
    home()->connectToVpn(server(QStringLiteral("1")));
    ScriptedChild* c = child();
    QVERIFY(c);
    QCOMPARE(c->program.section(QLatin1Char('/'), -1), ProcessVpnBackend::programName(true));
    // The entries file holds exactly the two bytes of "E1", with no line end added.
    QCOMPARE(QFile(QDir(c->folder).filePath("entries.txt")).size(), 2);
    QVERIFY(home()->recentServers().isEmpty());  // not kept in this mode
  }

  void cipherRewrite_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("sent");
    // The original cipher line stays and two lines follow it. The four leading spaces and the
    // single quotes are part of the expected text.
    const QString add128 =
        "cipher AES-128-CBC\n    data-ciphers 'AES-128-CBC'\n    data-ciphers-fallback "
        "'AES-128-CBC'";
    const QString add256 =
        "cipher AES-256-CBC\n    data-ciphers 'AES-256-CBC'\n    data-ciphers-fallback "
        "'AES-256-CBC'";
    QTest::newRow("128-CBC") << "client\ncipher AES-128-CBC\n"
                             << "client\n" + add128 + "\n";
    QTest::newRow("256-CBC") << "cipher AES-256-CBC" << add256;
    QTest::newRow("every occurrence")
        << "cipher AES-128-CBC\ncipher AES-128-CBC" << add128 + "\n" + add128;
    QTest::newRow("data-ciphers present: unchanged")
        << "cipher AES-256-CBC\ndata-ciphers AES-256-CBC"
        << "cipher AES-256-CBC\ndata-ciphers AES-256-CBC";
    QTest::newRow("both: only the first rewrite")
        << "cipher AES-128-CBC\ncipher AES-256-CBC" << add128 + "\ncipher AES-256-CBC";
    QTest::newRow("GCM: unchanged") << "cipher AES-256-GCM"
                                    << "cipher AES-256-GCM";
  }
  void cipherRewrite() {
    QFETCH(QString, config);
    QFETCH(QString, sent);
    // The rewrite is checked alone first and then in the file the child receives, so a connection
    // that skipped it would fail below.
    QCOMPARE(OvpnConfigWriter::adjustCiphers(config), sent);
    home()->connectToVpn(server(QStringLiteral("1"), config));
    ScriptedChild* c = child();
    QVERIFY(c);
    QFile f(QDir(c->folder).filePath(QStringLiteral("config.ovpn")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The expectation also runs through withAuthFile, so this proves that the step is applied, not
    // what it writes.
    QCOMPARE(QString::fromUtf8(f.readAll()),
             OvpnConfigWriter::withAuthFile(sent, QStringLiteral("auth.txt")));
  }

  // Saving 1 to 12 keeps 12 down to 3, since 1 and 2 drop off the end. Saving 5 again moves it to
  // the front instead of adding it twice. Saving 77 then removes 7, leaving 77, 5, 12, 11, 10, 9,
  // 8, 6, 4, 3.
  void recentServersAreUniqueNewestFirstAtMostTen() {
    for (int i = 1; i <= 12; ++i) home()->saveConnectedServer(server(QString::number(i)));
    home()->saveConnectedServer(server(QStringLiteral("5")));
    Vpn sameConfigOtherId = server(QStringLiteral("7"));
    // Only the id changes; address and configuration remain those of 7, which is what makes the
    // list treat both as one server.
    sameConfigOtherId.id = QStringLiteral("77");
    home()->saveConnectedServer(sameConfigOtherId);
    QStringList ids;
    for (const auto& v : home()->recentServers()) ids << v.id;
    QCOMPARE(ids, (QStringList{"77", "5", "12", "11", "10", "9", "8", "6", "4", "3"}));
    QCOMPARE(Pref::recentServers<Vpn>().size(), 10);

    // Connecting saves the server as well, so 3 moves from last place to first.
    connectUp(server(QStringLiteral("3")));
    QCOMPARE(home()->recentServers().first().id, QStringLiteral("3"));
  }

  void timerCountsConnectedSecondsAndStoresTotals() {
    Pref::setTotalConnectionTime(100);
    // The reset comes after the stored total is set, so the controller that home() returns next
    // starts its count from 100.
    ControllerScopes::instance().reset();
    ScriptedChild* c = connectUp(server(QStringLiteral("1")));
    QVERIFY(c);
    QCOMPARE(home()->connectionSeconds(), 100);
    AppClock::instance().advance(2000);
    QCOMPARE(home()->connectionSeconds(), 102);
    QCOMPARE(Pref::totalConnectionTime(), 102);
    QCOMPARE(Pref::totalDataUsage(), 0);  // no traffic report yet
    c->say(R"({"event":"bytes","in":1000,"out":24})");
    AppClock::instance().advance(1000);
    // The traffic report reaches the stored total with the next clock second: 1000 in plus 24 out
    // gives 1024.
    QCOMPARE(Pref::totalDataUsage(), 1024);
    QCOMPARE(home()->status().byteIn, qint64{1000});
    // Reconnections keep counting.
    c->say(R"({"event":"state","state":"reconnecting"})");
    AppClock::instance().advance(1000);
    QCOMPARE(home()->connectionSeconds(), 104);
    home()->disConnect();
    AppClock::instance().advance(5000);
    QCOMPARE(home()->connectionSeconds(), 104);
    QCOMPARE(Pref::totalConnectionTime(), 104);
  }

  // A tunnel that ends by itself stops the count and the stored state.
  void aTunnelThatEndsByItselfStopsCounting() {
    ScriptedChild* c = connectUp(server(QStringLiteral("1")));
    QVERIFY(c);
    QVERIFY(Pref::isVpnConnected());
    AppClock::instance().advance(1000);
    c->end(1);
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    QVERIFY(!Pref::isVpnConnected());
    // Read after the end, so the check is that the count stands still, whatever number it reached.
    const qint64 seconds = home()->connectionSeconds();
    AppClock::instance().advance(10000);
    QCOMPARE(home()->connectionSeconds(), seconds);
  }

  void noNetworkShowsTheDialog() {
    const int dialogs = MyDialogs::instance().count();
    NetworkStatus::setOverride([] { return false; });
    QVERIFY(!home()->checkInternetConnection());
    QCOMPARE(MyDialogs::instance().count(), dialogs + 1);
    QCOMPARE(MyDialogs::instance().lastMessage(), QStringLiteral("No Internet Connection"));
    NetworkStatus::setOverride([] { return true; });
    QVERIFY(home()->checkInternetConnection());
    QCOMPARE(MyDialogs::instance().count(), dialogs + 1);
  }

  // Sizes step by 1024 and are shown as whole numbers: 1023 is still bytes, and 1536 is 1.5 and
  // becomes 2. Tb is the last unit, so 3 * 1024 Tb prints as 3072. The leading qint64 keeps the
  // products from overflowing int.
  void fileSizeStrings_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 B/s";
    QTest::newRow("bytes") << qint64(1023) << "1023 B/s";
    QTest::newRow("rounds up") << qint64(1536) << "2 Kb/s";
    QTest::newRow("one MiB") << qint64(1048576) << "1 Mb/s";
    QTest::newRow("GiB") << qint64(5) * 1024 * 1024 * 1024 << "5 Gb/s";
    QTest::newRow("capped at Tb") << qint64(3) * 1024 * 1024 * 1024 * 1024 * 1024 << "3072 Tb/s";
  }
  void fileSizeStrings() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(HomeController::getFileSizeString(bytes), text);
  }

  // Connect and disconnect report to the backend while signed in.
  void reportsReachTheBackend() {
    if (!BackendProcess::available()) QSKIP("the reference backend is not built");
    BackendProcess backend;
    QVERIFY(backend.start(BackendProcess::seed()));
    // Has to precede the login, because until now the host points at an address where nothing is
    // expected to answer.
    Config::setHostOverride(backend.base());
    AuthService auth;
    auto f = auth.login(QStringLiteral("demo@velmora.test"), QStringLiteral("demo-password"));
    QTRY_VERIFY_WITH_TIMEOUT(f.isFinished(), kWaitMs);
    QVERIFY(Pref::isLoggedIn());
    QVERIFY(connectUp(server(QStringLiteral("1"))));
    QTRY_COMPARE_WITH_TIMEOUT(backend.count(QStringLiteral("POST /api/user-active")), 1, kWaitMs);
    // The second press disconnects. That sends another user-active report, making 2, and the
    // single save-data report.
    home()->connectToVpn(server(QStringLiteral("1")));
    QTRY_COMPARE_WITH_TIMEOUT(backend.count(QStringLiteral("POST /api/user-active")), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(backend.count(QStringLiteral("POST /api/save-data")), 1, kWaitMs);
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:9"));
  }
};

QTEST_GUILESS_MAIN(HomeControllerTest)
#include "home_controller_test.moc"
