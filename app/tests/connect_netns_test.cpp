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
#include <unistd.h>

#include "app/controllers/home_controller.h"
#include "app/helpers/config.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/my_dialogs.h"
#include "app/helpers/pref.h"
#include "app/platform/linux/linux_proxy_stores.h"
#include "app/services/api_services.h"
#include "app/services/vpn/process_vpn_backend.h"
#include "app/services/vpn/vpn_diag_log.h"
#include "app/tests/backend_process.h"

namespace {

constexpr int kConnectMs = 90000;

QString run(const QString& program, const QStringList& args, int* code = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(60000);
  if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString pointedAt() {
  if (run("gsettings", {"get", "org.gnome.system.proxy", "mode"}) != QLatin1String("'manual'")) return {};
  QString host = run("gsettings", {"get", "org.gnome.system.proxy.http", "host"});
  return host.mid(1, host.size() - 2) + ":" + run("gsettings", {"get", "org.gnome.system.proxy.http", "port"});
}

QString dconfDump() { return run("dconf", {"dump", "/system/proxy/"}); }

QStringList connectionFolders() { return QDir::temp().entryList({QStringLiteral("velmoravpn_*")}, QDir::Dirs); }

}  // namespace

class ConnectNetnsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  QMap<QString, QString> _env;  // the harness's KEY=VALUE lines
  QProcess _web;
  BackendProcess _backend;
  QString _skip;

  HomeController* home() { return ControllerRegistry::instance().get<HomeController>(); }

 private slots:
  void initTestCase() {
    if (::geteuid() != 0) _skip = QStringLiteral("needs root for the network namespace");
    else if (!GnomeProxyStore().usable() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      _skip = QStringLiteral("needs with-desktop-session and the GSettings proxy schemas");
    else if (!BackendProcess::available()) _skip = QStringLiteral("the reference backend is not built");
    if (!_skip.isEmpty()) {
      if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(_skip));
      QSKIP(qPrintable(_skip));
    }
    const QString state = _dir.filePath(QStringLiteral("harness"));
    int code = 0;
    const QString out = run(QStringLiteral(VELMORA_HARNESS_SCRIPT),
                            {"up", "--proto", "udp", "--state", state, "--owner-pid", QString::number(::getpid())}, &code);
    for (const QString& line : out.split(QLatin1Char('\n')))
      if (line.contains(QLatin1Char('='))) _env.insert(line.section('=', 0, 0), line.section('=', 1));
    if (code != 0 || !_env.contains("CONFIG")) {
      _skip = QStringLiteral("the OpenVPN test server did not start: ") + out;
      if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(_skip));
      QSKIP(qPrintable(_skip));
    }
    QDir().mkpath(_dir.filePath("www"));
    QFile page(_dir.filePath("www/hello.txt"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write(QByteArray("only behind the tunnel\n").repeated(2000));
    page.close();
    _web.start(QStringLiteral(VELMORA_HARNESS_SCRIPT),
               {"exec", "--state", state, "--", "python3", "-m", "http.server", "8000", "--bind", _env["SERVICE_ADDR"],
                "--directory", _dir.filePath("www")});

    QFile config(_env["CONFIG"]);
    QVERIFY(config.open(QIODevice::ReadOnly));
    QJsonObject s = BackendProcess::server(1, _env["SERVER_ADDR"], "DE", "Open VPN (UDP)");
    s["server_address"] = QString::fromUtf8(config.readAll());
    s["username"] = _env["USERNAME"];
    s["password"] = _env["PASSWORD"];
    QVERIFY(_backend.start(BackendProcess::seed(QJsonArray{s})));

    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    Config::setHostOverride(_backend.base());
    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("vpn.log")));
    ProcessVpnBackend::setSeams({QStringLiteral(VELMORA_APP_DIR), {}, {}, {}});
  }

  void cleanupTestCase() {
    ProcessVpnBackend::resetForTests();
    ControllerRegistry::instance().reset();
    if (_web.state() != QProcess::NotRunning) {
      _web.kill();
      _web.waitForFinished(5000);
    }
    if (!_env.isEmpty()) run(QStringLiteral(VELMORA_HARNESS_SCRIPT), {"down", "--state", _dir.filePath("harness")});
  }

  void connectBrowseAndDisconnect() {
    // The user's own proxy, which must come back.
    run("dconf", {"write", "/system/proxy/mode", "'manual'"});
    run("dconf", {"write", "/system/proxy/http/host", "'proxy.corp'"});
    run("dconf", {"write", "/system/proxy/http/port", "3128"});
    const QString users = dconfDump();
    const QStringList foldersBefore = connectionFolders();

    auto* api = ControllerRegistry::instance().get<APIs>();
    QTRY_COMPARE_WITH_TIMEOUT(api->serverCount(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(home()->selectedServer().id, QStringLiteral("1"), 15000);

    QStringList stages;
    QObject watching;  // the connection ends with this test
    connect(home(), &HomeController::vpnStateChanged, &watching, [&] { stages << home()->vpnState(); });
    QVERIFY(home()->checkInternetConnection());
    home()->connectToVpn(home()->selectedServer());
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), QStringLiteral("connected"), kConnectMs);
    QCOMPARE(stages, (QStringList{"connecting", "connected"}));
    ProcessVpnBackend::waitForProxy();
    const QString proxy = pointedAt();
    QVERIFY2(proxy.startsWith(QLatin1String("127.0.0.1:")), qPrintable(proxy));

    QByteArray body;
    for (int attempt = 0; attempt < 5 && body.isEmpty(); ++attempt) {
      QProcess curl;
      curl.start("curl", {"-sS", "--max-time", "20", "--proxy", "http://" + proxy,
                          "http://" + _env["SERVICE_ADDR"] + ":8000/hello.txt"});
      QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 30000));
      body = curl.readAllStandardOutput();
      if (body.isEmpty()) QTest::qWait(1000);
    }
    QCOMPARE(body, QByteArray("only behind the tunnel\n").repeated(2000));
    QTRY_VERIFY_WITH_TIMEOUT(home()->status().byteIn.toLongLong() > 40000, 10000);

    home()->connectToVpn(home()->selectedServer());
    QCOMPARE(home()->vpnState(), QStringLiteral("disconnected"));
    ProcessVpnBackend::waitForProxy();
    QCOMPARE(dconfDump(), users);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessVpnBackend::childrenRunning(), 0, 10000);
    QCOMPARE(connectionFolders(), foldersBefore);  // with auth.txt, gone
  }

  void wrongCredentialsGiveOneDialog() {
    Vpn v = home()->selectedServer();
    v.password = QStringLiteral("not-the-password");
    const int dialogs = MyDialogs::instance().count();
    home()->connectToVpn(v);
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), QStringLiteral("disconnected"), kConnectMs);
    QTest::qWait(500);
    QCOMPARE(MyDialogs::instance().count(), dialogs + 1);
    QCOMPARE(MyDialogs::instance().lastMessage(), QStringLiteral("服务器拒绝连接，请换一个节点"));
    QVERIFY(!Pref::isVpnConnected());
  }
};

QTEST_GUILESS_MAIN(ConnectNetnsTest)
#include "connect_netns_test.moc"
