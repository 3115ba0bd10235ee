// The app connects for real: the reference backend serves the project's
// OpenVPN test server (in a network namespace this test creates), the
// connection controller starts velmoravpn-core from beside the app, the
// desktop's proxy settings (GSettings in the private session of
// with-desktop-session) point at the core, curl fetches a file that exists
// only behind the tunnel through exactly what the settings say, and after
// disconnecting the user's own settings are back. Wrong credentials give one
// dialog and "disconnected".
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/my_dialogs.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/connection_reset.h"
#include "app/tests/support/ovpn_harness.h"

namespace {

constexpr int kConnectMs = 90000;
// The core's periodic figures and its exit, on a loaded machine.
constexpr int kSettleMs = 30000;

QString pointedAt() {
  if (runProgram("gsettings", {"get", "org.gnome.system.proxy", "mode"}) !=
      QLatin1String("'manual'"))
    return {};
  QString host = runProgram("gsettings", {"get", "org.gnome.system.proxy.http", "host"});
  return host.mid(1, host.size() - 2) + ":" +
         runProgram("gsettings", {"get", "org.gnome.system.proxy.http", "port"});
}

// The dump holds the whole subtree, so comparing two of them also catches a key that was added or
// left behind, not just a changed value.
QString dconfDump() { return runProgram("dconf", {"dump", "/system/proxy/"}); }

// Compared before and after a connection, so folders that were already there do not matter.
// entryList() sorts by name, which makes equal sets equal lists.
QStringList connectionFolders() {
  return QDir::temp().entryList({QStringLiteral("velmoravpn_*")}, QDir::Dirs);
}

}  // namespace

// The two tests share one backend, harness and controller and run in the order they are declared:
// the second reuses the server that the first one waited to see selected.
class ConnectNetnsTest : public QObject {
  Q_OBJECT

 private:
  // Declared first and so destroyed last, after the harness, web server and backend members.
  QTemporaryDir _dir;
  OvpnHarness _harness;
  QProcess _web;
  BackendProcess _backend;
  // Empty means the tests can run; otherwise it holds the reason they cannot.
  QString _skip;

  std::shared_ptr<VpnProcesses> _processes;

  HomeController* home() { return ControllerScopes::instance().get<HomeController>(); }

 private slots:
  void initTestCase() {
    _skip = OvpnHarness::missing();
    if (_skip.isEmpty()) _harness.up(_dir.filePath(QStringLiteral("harness")), &_skip);
    if (!_skip.isEmpty()) {
      // On CI a missing prerequisite fails, so the test cannot drop out unnoticed; elsewhere it
      // only skips.
      if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(_skip));
      QSKIP(qPrintable(_skip));
    }
    QDir().mkpath(_dir.filePath("www"));
    QFile page(_dir.filePath("www/hello.txt"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    // 23 bytes times 2000 is 46000 bytes, enough to pass the 40000 received bytes the test later
    // waits for.
    page.write(QByteArray("only behind the tunnel\n").repeated(2000));
    page.close();
    // start() does not wait for the server to listen; the curl loop's retries cover that.
    _web.start(OvpnHarness::script(), _harness.exec({"python3", "-m", "http.server", "8000",
                                                     "--bind", _harness.value("SERVICE_ADDR"),
                                                     "--directory", _dir.filePath("www")}));

    const QJsonObject s = _harness.server(1, "DE");
    QVERIFY(!s["server_address"].toString().isEmpty());
    QVERIFY(_backend.start(BackendProcess::seed(QJsonArray{s})));

    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    Config::setHostOverride(_backend.base());
    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("vpn.log")));
    // Only the programs folder is given. The empty proxy part leaves the desktop's own settings in
    // use, the ones pointedAt() reads.
    _processes = std::make_shared<VpnProcesses>(
        VpnProcesses::Parts{QStringLiteral(VELMORA_APP_DIR), {}, {}, {}});
    addConnectionFactories(_processes);
  }

  void cleanupTestCase() {
    // Null when initTestCase() ended before creating it.
    if (_processes) _processes->stop();
    ControllerScopes::instance().reset();
    // Runs deletions that the reset may have put off, while _processes still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    _processes.reset();
    // The web server runs through the harness, so it is ended before the harness goes down.
    if (_web.state() != QProcess::NotRunning) {
      _web.kill();
      _web.waitForFinished(5000);
    }
    _harness.down();
  }

  void connectBrowseAndDisconnect() {
    // The user's own proxy, which must come back.
    runProgram("dconf", {"write", "/system/proxy/mode", "'manual'"});
    runProgram("dconf", {"write", "/system/proxy/http/host", "'proxy.corp'"});
    runProgram("dconf", {"write", "/system/proxy/http/port", "3128"});
    const QString users = dconfDump();
    const QStringList foldersBefore = connectionFolders();

    auto* api = ControllerScopes::instance().put(new APIs(home()));
    QTRY_COMPARE_WITH_TIMEOUT(api->serverCount(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(home()->selectedServer().id, QStringLiteral("1"), 15000);

    QList<ConnectionState> stages;
    // Declared after stages, so it is destroyed first and the lambda can never write to a list
    // that is gone, even when a check returns early.
    QObject watching;  // the connection ends with this test
    connect(home(), &HomeController::vpnStateChanged, &watching,
            [&] { stages << home()->vpnState(); });
    QVERIFY(home()->checkInternetConnection());
    home()->connectToVpn(home()->selectedServer());
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), ConnectionStates::Connected, kConnectMs);
    // The exact list rules out a repeated signal or a detour through another state.
    QCOMPARE(stages, (QList{ConnectionStates::Connecting, ConnectionStates::Connected}));
    _processes->waitForProxy();
    const QString proxy = pointedAt();
    QVERIFY2(proxy.startsWith(QLatin1String("127.0.0.1:")), qPrintable(proxy));

    QByteArray body;
    // Only an empty body is retried. A partial one ends the loop and fails the comparison below.
    for (int attempt = 0; attempt < 5 && body.isEmpty(); ++attempt) {
      QProcess curl;
      curl.start("curl", {"-sS", "--max-time", "20", "--proxy", "http://" + proxy,
                          "http://" + _harness.value("SERVICE_ADDR") + ":8000/hello.txt"});
      // Waiting this way keeps the event loop running, so the app goes on serving its connection
      // while curl works. The 30 s exceed curl's own limit of 20.
      QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 30000));
      body = curl.readAllStandardOutput();
      if (body.isEmpty()) QTest::qWait(1000);
    }
    QCOMPARE(body, QByteArray("only behind the tunnel\n").repeated(2000));
    QTRY_VERIFY_WITH_TIMEOUT(home()->status().byteIn > 40000, kSettleMs);

    // The same call that connects also disconnects while the connection is up, and the state has
    // to change before it returns, as the next line does not poll.
    home()->connectToVpn(home()->selectedServer());
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    _processes->waitForProxy();
    QCOMPARE(dconfDump(), users);
    // The core may exit some time after the state has changed, so the folders are compared only
    // once no child is left.
    QTRY_COMPARE_WITH_TIMEOUT(_processes->childrenRunning(), 0, kSettleMs);
    QCOMPARE(connectionFolders(), foldersBefore);  // with auth.txt, gone
  }

  void wrongCredentialsGiveOneDialog() {
    // A copy, so the wrong password does not reach the selected server.
    Vpn v = home()->selectedServer();
    v.password = QStringLiteral("not-the-password");
    const int dialogs = MyDialogs::instance().count();
    home()->connectToVpn(v);
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), ConnectionStates::Disconnected, kConnectMs);
    // Gives a second dialog time to appear before the count is checked.
    QTest::qWait(500);
    QCOMPARE(MyDialogs::instance().count(), dialogs + 1);
    QCOMPARE(MyDialogs::instance().lastMessage(), QStringLiteral("服务器拒绝连接，请换一个节点"));
    QVERIFY(!Pref::isVpnConnected());
  }
};

QTEST_GUILESS_MAIN(ConnectNetnsTest)
#include "connect_netns_test.moc"
