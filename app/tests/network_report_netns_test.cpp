// The connection report on the real QML root while the app connects for
// real: the IP-details endpoint of a reference backend runs inside the
// OpenVPN test server's namespace, at an address only the tunnel reaches.
// Disconnected, the lookup goes direct (the app's backend on loopback
// answers 127.0.0.1); connected, it goes through the core's local proxy, and
// the report shows the address the endpoint saw: the tunnel's inner address.
// Runs inside with-desktop-session (connecting points the desktop's proxy
// settings at the core).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/shell/controller_registry.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/ovpn_harness.h"
#include "app/tests/support/qml_root.h"

namespace {

constexpr int kConnectMs = 90000;
constexpr int kLookupMs = 30000;

}  // namespace

class NetworkReportNetnsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  OvpnHarness _harness;
  QProcess _inside;         // the backend inside the namespace
  BackendProcess _backend;  // the app's backend, on loopback
  QmlRoot _root;
  QString _insideUrl;
  QJsonObject _server;

  HomeController* home() { return ControllerRegistry::instance().get<HomeController>(); }
  QString card(const QString& name) {
    auto* c = _root.item(name);
    return c ? c->property("value").toString() : QStringLiteral("<no %1>").arg(name);
  }
  void skipOrFail(const QString& why) {
    if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(why));
    QSKIP(qPrintable(why));
  }

 private slots:
  void initTestCase() {
    QString missing = OvpnHarness::missing();
    if (missing.isEmpty()) _harness.up(_dir.filePath(QStringLiteral("harness")), &missing);
    if (!missing.isEmpty()) skipOrFail(missing);

    // The endpoint behind the tunnel: a second reference backend in the namespace.
    QFile seed(_dir.filePath(QStringLiteral("inside-seed.json")));
    QVERIFY(seed.open(QIODevice::WriteOnly));
    seed.write(QJsonDocument(
                   QJsonObject{{"ip_details",
                                QJsonObject{{"default", QJsonObject{{"isp", "Velmora test tunnel"},
                                                                    {"country", "Testland"},
                                                                    {"regionName", "Harness"},
                                                                    {"city", "Namespace"},
                                                                    {"zip", "10210"},
                                                                    {"timezone", "UTC"}}}}}})
                   .toJson());
    seed.close();
    _inside.setProgram(OvpnHarness::script());
    _inside.setArguments(_harness.exec({QStringLiteral(VELMORA_BACKEND_BIN), "--host",
                                        _harness.value("SERVICE_ADDR"), "--port", "8080", "--db",
                                        _dir.filePath("inside.db"), "--seed", seed.fileName()}));
    _inside.start();
    QVERIFY(_inside.waitForStarted(5000));
    QByteArray said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += _inside.readAllStandardOutput()).contains("listening on"),
                              _inside.readAllStandardError().constData(), 15000);
    _insideUrl =
        QStringLiteral("http://%1:8080/api/ip-details").arg(_harness.value("SERVICE_ADDR"));

    _server = _harness.server(1, "DE");
    QVERIFY(!_server["server_address"].toString().isEmpty());
    QVERIFY(_backend.start(BackendProcess::seed(QJsonArray{_server})));
    Config::setHostOverride(_backend.base());
    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("vpn.log")));
  }

  void init() {
    _root.parts.processes = std::make_shared<VpnProcesses>(
        VpnProcesses::Parts{QStringLiteral(VELMORA_APP_DIR), {}, {}, {}});
  }

  void cleanup() {
    qunsetenv("VELMORA_IP_DETAILS_URL");
    if (_root.parts.processes) _root.parts.processes->stop();
    const QStringList warnings = _root.stop();
    _root.parts.processes.reset();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  void cleanupTestCase() {
    if (_inside.state() != QProcess::NotRunning) {
      _inside.kill();
      _inside.waitForFinished(5000);
    }
    _harness.down();
  }

  void disconnectedTheLookupGoesDirect() {
    // The app's own backend on loopback sees the machine's side.
    QVERIFY(_root.start(QStringLiteral("NetworkTestScreen")));
    QVERIFY(_root.waitForScreen(QStringLiteral("networkTestScreen")));
    QCOMPARE(_root.text(QStringLiteral("appBarTitle")), QStringLiteral("Connection Report"));
    QTRY_COMPARE_WITH_TIMEOUT(card(QStringLiteral("ipCard")), QStringLiteral("127.0.0.1"),
                              kLookupMs);
    QCOMPARE(card(QStringLiteral("ispCard")), QStringLiteral("Loopback"));
    QCOMPARE(card(QStringLiteral("locationCard")), QStringLiteral("Nowhere"));
    QCOMPARE(card(QStringLiteral("zipCard")), QStringLiteral(" - - - - "));
  }

  void connectedTheReportShowsTheTunnelsAddress() {
    qputenv("VELMORA_IP_DETAILS_URL", _insideUrl.toUtf8());
    QVERIFY(_root.start(QStringLiteral("NetworkTestScreen"), {},
                        [this] { Pref::setVpnData(Vpn::fromJson(_server).toJson()); }));
    QVERIFY(_root.waitForScreen(QStringLiteral("networkTestScreen")));
    home()->connectToVpn(Vpn::fromJson(_server));
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), ConnectionStates::Connected, kConnectMs);
    QVERIFY(!home()->tunnelProxy().isEmpty());

    // The screen asks again once the tunnel is up; the answer came through it.
    QTRY_VERIFY_WITH_TIMEOUT(card(QStringLiteral("ipCard")).startsWith(QLatin1String("10.8.0.")),
                             kLookupMs);
    const QHostAddress inner(card(QStringLiteral("ipCard")));
    QVERIFY(inner.isInSubnet(QHostAddress(_harness.value("TUNNEL_NET_UDP")), 24));
    QVERIFY(inner != QHostAddress(_harness.value("GATEWAY_UDP")));
    QCOMPARE(card(QStringLiteral("ispCard")), QStringLiteral("Velmora test tunnel"));
    QCOMPARE(card(QStringLiteral("locationCard")), QStringLiteral("Namespace, Harness, Testland"));
    QCOMPARE(card(QStringLiteral("zipCard")), QStringLiteral("10210"));
    QCOMPARE(card(QStringLiteral("timezoneCard")), QStringLiteral("UTC"));

    // The refresh button asks again, through the tunnel as well.
    QVERIFY(_root.press(QStringLiteral("refreshButton")));
    QCOMPARE(card(QStringLiteral("ipCard")), QStringLiteral("Not available"));
    QTRY_COMPARE_WITH_TIMEOUT(QHostAddress(card(QStringLiteral("ipCard"))), inner, kLookupMs);

    // Disconnected, it is asked again, directly: the loopback endpoint
    // (which the dead proxy could not reach) answers.
    qunsetenv("VELMORA_IP_DETAILS_URL");
    home()->connectToVpn(home()->selectedServer());
    QCOMPARE(home()->vpnState(), ConnectionStates::Disconnected);
    QVERIFY(home()->tunnelProxy().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(card(QStringLiteral("ipCard")), QStringLiteral("127.0.0.1"),
                              kLookupMs);
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  NetworkReportNetnsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "network_report_netns_test.moc"
