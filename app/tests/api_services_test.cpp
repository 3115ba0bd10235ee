// The backend client against the running reference backend: catalogue
// filtering and selection, shared loads, staleness, settings and Psiphon
// caching, usage reports and the user refresh.
#include <unistd.h>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/account/auth_services.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/catalogue/country.h"
#include "app/shell/my_dialogs.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/tiny_http.h"

namespace {

// Shared limit for waits on the client and backend. The oversized-reply test passes its own longer
// limit instead.
constexpr int kWaitMs = 15000;

// Polls through qWaitFor, which keeps processing events so that network replies can arrive on this
// thread. It returns false on timeout instead of failing the test, so callers wrap it in QVERIFY.
template <class F>
bool finishes(const F& future) {
  return QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs);
}

// An APIs with a connection controller stand-in: its status and the servers it was told to select.
struct Client : ConnectionInfo {
  explicit Client(QString status = QStringLiteral("disconnected")) : status(std::move(status)) {}
  // Only the exact text "disconnected" counts as idle. "connecting" is as busy as "connected", and
  // the selection rows rely on that.
  bool idle() const override { return status == QLatin1String("disconnected"); }
  QString tunnelProxy() const override { return {}; }
  // Appends instead of overwriting, so a test can check how many selections were made as well as
  // which one.
  void setSelectedServer(const Vpn& v) override { selected << v.id; }
  QString status;
  QStringList selected;
  // Declared last on purpose: members are built in declaration order, so status and selected
  // already exist when api receives this, and they outlive it on destruction.
  APIs api{this};
};

// The process's resident memory now, from /proc (Linux).
qint64 residentBytes() {
  // The second field of statm is the resident size in pages, hence the multiplication: 2560 pages
  // of 4096 bytes are 10 MiB. A file that can't be opened gives 0, and so does a missing field.
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().split(' ');
  return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

}  // namespace

// Each test starts a backend from a seed, or a small local HTTP server, points Config at it and
// drives an APIs object through Client. Results are checked in three places: the client's own
// state, what was written to Pref, and the number of requests the backend counted. Pref and the
// host override are process-wide, so init and cleanup reset them around every test and data row.
// Preferences that a client should start with have to be written before the Client is built.
class ApiServicesTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _store;
  BackendProcess _backend;

  // Seed of the last backend that started successfully. reuseOrStartBackend compares by value
  // against it.
  QJsonObject _runningSeed;

  void startBackend(const QJsonObject& seed) {
    QVERIFY(_backend.start(seed));
    _runningSeed = seed;
    // The host is looked up per request, not fixed when a client is built: tests that restart the
    // backend keep using the same Client.
    Config::setHostOverride(_backend.base());
  }

  // Rows of a table that read the same catalogue share one backend.
  void reuseOrStartBackend(const QJsonObject& seed) {
    // Both conditions matter, because the seed stays recorded after the backend has stopped. The
    // override must be set again even on reuse, since cleanup clears it after each row.
    if (_backend.running() && seed == _runningSeed) {
      Config::setHostOverride(_backend.base());
      return;
    }
    startBackend(seed);
  }

  // Needs a running backend that has not served this user yet, because it waits for a refresh
  // count of exactly 1. Call it once per started backend.
  void signIn() {
    AuthService auth;
    auto f = auth.login(QStringLiteral("demo@velmora.test"), QStringLiteral("demo-password"));
    QTRY_VERIFY_WITH_TIMEOUT(f.isFinished(), kWaitMs);
    QVERIFY(f.result().value.has_value());
    QVERIFY(Pref::isLoggedIn());
    // Let the refresh that sign-in starts land before the test changes the totals.
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/users/1"), 1, kWaitMs);
    // The count only shows that the request reached the backend. This pause lets the reply be
    // handled too; arriving later, it could overwrite totals the test has just set.
    QTest::qWait(300);
  }

 private slots:
  void initTestCase() {
    // A skip raised in initTestCase skips all tests of the class, not just this step.
    if (!BackendProcess::available())
      QSKIP("the reference backend is not built (VELMORA_BUILD_TOOLS=OFF)");
    QVERIFY(Pref::initializeStore(_store.path()));
  }

  // Runs before every data row as well as every test, so nothing saved by one row reaches the
  // next. The fixed German locale keeps "nearest region" independent of the machine running the
  // tests.
  void init() {
    Pref::box()->clear();
    country::setUserLocaleProvider([] { return country::UserLocale{QStringLiteral("de_DE"), 60}; });
  }

  void cleanup() {
    // Between passing rows of selectionRules the backend stays up for reuse; a failed row stops it
    // so the next one starts afresh. Wrapping the name in QByteArray makes this a text comparison,
    // not a pointer comparison. After the last row the backend keeps running until the cleanup of
    // the next test.
    if (QTest::currentTestFunction() != QByteArray("selectionRules") || QTest::currentTestFailed())
      _backend.stop();
    Config::setHostOverride({});
    country::setUserLocaleProvider({});
  }

  // The match on the protocol text is case-sensitive: server 3, "open vpn (tcp)", is dropped along
  // with the V2Ray one. Servers 2 and 4 remain, in backend order.
  void catalogueKeepsOnlyOpenVpnServers() {
    startBackend(
        BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE", "V2Ray"),
                              BackendProcess::server(2, "10.0.0.2", "DE", "Open VPN (UDP)"),
                              BackendProcess::server(3, "10.0.0.3", "SG", "open vpn (tcp)"),
                              BackendProcess::server(4, "10.0.0.4", "SG", "Open VPN (TCP)")}));
    Client c;
    QSignalSpy loading(&c.api, &APIs::loadingChanged);
    auto f = c.api.loadServers();
    QVERIFY(finishes(f));
    QVERIFY(f.result());
    QCOMPARE(c.api.servers().size(), 2);
    QCOMPARE(c.api.servers()[0].id, QStringLiteral("2"));
    QCOMPARE(c.api.servers()[1].id, QStringLiteral("4"));
    QVERIFY(!c.api.loading());
    // One change when the load starts and one when it ends.
    QCOMPARE(loading.count(), 2);
  }

  void catalogueWithoutOpenVpnLeavesSelection() {
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE", "V2Ray")}));
    Client c;
    QVERIFY(finishes(c.api.loadServers()));
    QVERIFY(c.api.servers().isEmpty());
    QVERIFY(c.selected.isEmpty());
    QVERIFY(Pref::vpnData().isEmpty());
  }

  void selectionRules_data() {
    QTest::addColumn<QJsonArray>("catalogue");
    QTest::addColumn<QJsonObject>("saved");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<QString>("expected");  // the id stored afterwards; "-" = nothing written

    // Germany appears twice so that the rows also pin down ties: servers 2 and 3 both fit, and the
    // earlier one, 2, is expected.
    const QJsonArray base{
        BackendProcess::server(1, "10.0.0.1", "SG"), BackendProcess::server(2, "10.0.0.2", "DE"),
        BackendProcess::server(3, "10.0.0.3", "DE"), BackendProcess::server(4, "10.0.0.4", "US")};
    const QJsonObject hideNothing{{"name", "V"}, {"hide_china", 0}};
    QTest::newRow("first run: nearest region")
        << base << QJsonObject{} << "disconnected" << QJsonObject{} << "2";
    // The saved server is recognised wherever it stands in the list. As its data is unchanged,
    // nothing is written and no selection is announced.
    QTest::newRow("saved still there (moved to the end)")
        << QJsonArray{base[1], base[2], base[3], base[0]}
        << BackendProcess::server(1, "10.0.0.1", "SG") << "disconnected" << QJsonObject{} << "-";
    // Id 99 is not in the catalogue, but its address and country equal those of server 4, so the
    // selection moves to the new id.
    QTest::newRow("saved id gone, address and country match")
        << base << BackendProcess::server(99, "10.0.0.4", "US") << "disconnected" << QJsonObject{}
        << "4";
    QTest::newRow("same country preferred") << base << BackendProcess::server(99, "10.9.9.9", "de")
                                            << "disconnected" << QJsonObject{} << "2";
    QTest::newRow("nothing matches: nearest region")
        << base << BackendProcess::server(99, "10.9.9.9", "FR") << "disconnected" << QJsonObject{}
        << "2";
    // Japan is chosen even though the locale is German and the Singapore server is listed first.
    QTest::newRow("JP wins the default")
        << QJsonArray{base[0], BackendProcess::server(7, "10.0.0.7", "JP")} << QJsonObject{}
        << "disconnected" << QJsonObject{} << "7";
    // Server 99 is gone from the catalogue, which would force a new choice while idle. An active
    // connection must keep its stored server.
    QTest::newRow("connected: never changed")
        << base << BackendProcess::server(99, "10.9.9.9", "FR") << "connected" << QJsonObject{}
        << "-";
    QTest::newRow("connecting: never changed")
        << base << QJsonObject{} << "connecting" << QJsonObject{} << "-";
    // Id, address and country all match server 1 and only server_address differs. That is enough
    // to store the entry again under the same id.
    QTest::newRow("changed configuration is rewritten") << base
                                                        << QJsonObject{{"id", 1},
                                                                       {"server_ip", "10.0.0.1"},
                                                                       {"country_code", "SG"},
                                                                       {"server_address", "old"}}
                                                        << "disconnected" << QJsonObject{} << "1";
    // With settings never loaded China nodes are hidden.
    QTest::newRow("saved China node hidden")
        << QJsonArray{BackendProcess::server(5, "10.0.0.5", "CN"),
                      BackendProcess::server(6, "10.0.0.6", "HK"),
                      BackendProcess::server(8, "10.0.0.8", "SG", "Open VPN (TCP)", 1), base[3]}
        << BackendProcess::server(5, "10.0.0.5", "CN") << "disconnected" << QJsonObject{} << "4";
    // Hiding affects the choice, not the list: selectionRules still requires servers() to be
    // non-empty for this row.
    QTest::newRow("only China nodes, hidden: nothing chosen")
        << QJsonArray{BackendProcess::server(5, "10.0.0.5", "CN")} << QJsonObject{}
        << "disconnected" << QJsonObject{} << "-";
    // With hide_china at 0 both nodes may be chosen, and the first in the list, 5, is taken.
    QTest::newRow("only China nodes, shown: pool falls back to them")
        << QJsonArray{BackendProcess::server(5, "10.0.0.5", "CN"),
                      BackendProcess::server(6, "10.0.0.6", "HK")}
        << QJsonObject{} << "disconnected" << hideNothing << "5";
  }
  void selectionRules() {
    QFETCH(QJsonArray, catalogue);
    QFETCH(QJsonObject, saved);
    QFETCH(QString, status);
    QFETCH(QJsonObject, settings);
    QFETCH(QString, expected);
    // Neighbouring rows that use the plain base list share one backend process. A reordered or
    // different list has another seed and causes a restart.
    reuseOrStartBackend(BackendProcess::seed(catalogue));
    // Passing the seed through Vpn stores the form Vpn itself writes. The "-" rows depend on this,
    // since a difference in the stored data counts as a changed configuration.
    if (!saved.isEmpty()) Pref::setVpnData(Vpn::fromJson(saved).toJson());
    if (!settings.isEmpty()) Pref::setSettingsModel(SettingsModel::fromJson(settings));
    // Taken after the saved server is written, so "-" means unchanged from this point, whether or
    // not anything was stored.
    const QJsonObject before = Pref::vpnData();

    Client c(status);
    QVERIFY(finishes(c.api.loadServers()));
    QVERIFY(!c.api.servers().isEmpty());
    if (expected == QLatin1String("-")) {
      QCOMPARE(Pref::vpnData(), before);
      QVERIFY(c.selected.isEmpty());
    } else {
      QCOMPARE(Pref::vpn<Vpn>().id, expected);
      // Comparing the whole list also proves that the controller was told exactly once, and about
      // the same server that was stored.
      QCOMPARE(c.selected, QStringList{expected});
      // Shows that the full entry from the catalogue was stored, not just its id; the row that
      // starts with "old" would fail here otherwise.
      QVERIFY(Pref::vpn<Vpn>().serverAddress.startsWith(QStringLiteral("client")));
    }
  }

  // Replies that cannot be a catalogue fail the load and change nothing; a
  // huge one is cut off while it streams, so memory stays low.
  void badCatalogueRepliesFailTheLoad_data() {
    QTest::addColumn<int>(
        "kind");  // 0 status, 1 not JSON, 2 not a list, 3 huge, 4 huge unannounced
    QTest::newRow("status 500") << 0;
    QTest::newRow("not JSON") << 1;
    QTest::newRow("not a list") << 2;
    QTest::newRow("100 MiB, length announced") << 3;
    QTest::newRow("100 MiB, length not announced") << 4;
  }
  void badCatalogueRepliesFailTheLoad() {
    QFETCH(int, kind);
    constexpr qint64 kHuge = 100 * 1024 * 1024;
    TinyHttp http;
    QVERIFY(http.listen());
    const QString path = QStringLiteral("/api/server/all");
    switch (kind) {
      case 0: http.route(path, TinyHttp::status(500)); break;
      case 1: http.route(path, TinyHttp::ok("[{\"id\": 1,")); break;
      case 2: http.route(path, TinyHttp::ok("{\"servers\": []}")); break;
      // Handles kinds 3 and 4; only kind 3 announces the length. In kind 4 there is no length to
      // reject up front, so the client has to stop by counting what it has received.
      default: http.route(path, TinyHttp::stream(kHuge, kind == 3));
    }
    Config::setHostOverride(http.url(QString()));
    Client c;
    // Read once the server and client exist, so their own memory is not counted as growth.
    const qint64 before = residentBytes();
    qint64 peak = before;
    auto f = c.api.loadServers();
    QVERIFY(QTest::qWaitFor(
        [&] {
          // Sampled at every poll, because a buffer freed before the load ends would not show in a
          // single reading afterwards.
          peak = std::max(peak, residentBytes());
          return f.isFinished();
        },
        60000));
    QVERIFY(!f.result());
    QVERIFY(c.api.servers().isEmpty());
    QVERIFY(!c.api.loading());
    QVERIFY(c.selected.isEmpty());
    // A failed load is not retried by itself.
    QCOMPARE(http.count(path), 1);
    // The limit is well below the 100 MiB body, so holding the whole reply in memory would fail
    // here. Shifting by 20 bits turns bytes into MiB for the message.
    QVERIFY2(peak - before < 32 * 1024 * 1024,
             qPrintable(QStringLiteral("grew by %1 MiB").arg((peak - before) >> 20)));
  }

  void loadableByName() {
    // Screens and the main controller reach the client through the meta-object.
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE")}));
    Client c;
    // The name is resolved at run time, so renaming loadServers would still compile and break only
    // here and in callers like it. The returned future is not collected, which is why the test
    // waits on serverCount instead.
    QVERIFY(QMetaObject::invokeMethod(&c.api, "loadServers", Qt::DirectConnection));
    QTRY_COMPARE_WITH_TIMEOUT(c.api.serverCount(), 1, kWaitMs);
    QCOMPARE(c.api.servers().size(), 1);
  }

  void concurrentLoadsShareOneRequest() {
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE")}));
    Client c;
    auto a = c.api.loadServers();
    // Called before the event loop has run again, so the first load is still in flight and this
    // call joins it.
    auto b = c.api.loadServers();
    QVERIFY(finishes(a));
    QVERIFY(finishes(b));
    QVERIFY(a.result() && b.result());
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/server/all"), 1, kWaitMs);
    // A later call starts a new load.
    QVERIFY(finishes(c.api.loadServers()));
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/server/all"), 2, kWaitMs);
  }

  void refreshOnlyWhenStale() {
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE")}));
    // The clock lambda holds a reference to this variable, so it is declared before the client and
    // outlives it.
    qint64 now = 1'000'000;
    Client c;
    c.api.setClock([&now] { return now; });

    // A failed first load leaves the catalogue stale.
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:1"));
    QVERIFY(finishes(c.api.loadServers()));
    // A failed load must not record a load time, or the refresh below would treat the empty
    // catalogue as fresh.
    QVERIFY(!c.api.lastLoadedMs());
    Config::setHostOverride(_backend.base());
    QVERIFY(finishes(c.api.refreshServersIfStale()));
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/server/all"), 1, kWaitMs);

    // The successful load happened at 1,000,000. At 1,059,000 the catalogue is still fresh and the
    // call returns a finished future without a request. At 1,061,000 it is stale and a second
    // request goes out, so the limit lies between 59 and 61 seconds.
    now += 59'000;
    auto fresh = c.api.refreshServersIfStale();
    QVERIFY(fresh.isFinished());
    now += 2'000;
    QVERIFY(finishes(c.api.refreshServersIfStale()));
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/server/all"), 2, kWaitMs);
  }

  void failedLoadKeepsCatalogue() {
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE")}));
    Client c;
    QVERIFY(finishes(c.api.loadServers()));
    // The override still points at the stopped backend, so the next load fails to connect.
    _backend.stop();
    auto f = c.api.loadServers();
    QVERIFY(finishes(f));
    QVERIFY(!f.result());
    QCOMPARE(c.api.servers().size(), 1);
    QVERIFY(!c.api.loading());
  }

  void settingsAreStored() {
    startBackend(BackendProcess::seed(
        {}, {{"name", "Velmora"}, {"hide_recent", 0}, {"email1", "help@v.test"}}));
    // The flag is off in a cleared store and on after the load, so storing the settings is what
    // sets it.
    QVERIFY(!Pref::isIntro());
    Client c;
    QVERIFY(finishes(c.api.loadData()));
    const SettingsModel s = Pref::settingsModel<SettingsModel>();
    QCOMPARE(s.name, QStringLiteral("Velmora"));
    QCOMPARE(s.hideRecent, false);
    // The seed above does not give hide_china, and it still reads as true: China nodes stay hidden
    // unless the settings say otherwise.
    QCOMPARE(s.hideChina, true);
    QCOMPARE(s.email1, QStringLiteral("help@v.test"));
    QVERIFY(Pref::isIntro());
  }

  void emptySettingsAreReportedAndIgnored() {
    startBackend(BackendProcess::seed({}, {{"name", "Old"}}));
    Client c;
    QVERIFY(finishes(c.api.loadData()));
    _backend.stop();
    QJsonObject seed = BackendProcess::seed();
    seed["settings"] = QJsonObject{};
    startBackend(seed);
    auto load = c.api.loadData();
    QVERIFY(finishes(load));
    // An empty settings object has its own result, distinct from a stored one, and must not
    // replace the settings saved by the first load.
    QCOMPARE(load.result(), APIs::SettingsLoad::Empty);
    QCOMPARE(Pref::settingsModel<SettingsModel>().name, QStringLiteral("Old"));
    QVERIFY(!c.api.loading());
  }

  void psiphonConfigIsCached() {
    startBackend(BackendProcess::seed());
    {
      // Scoped so that this client is gone before the next one is built; the second can then take
      // its configuration only from the store.
      Client c;
      QVERIFY(!c.api.psiphonConfig().usable());
      QSignalSpy changed(&c.api, &APIs::psiphonConfigChanged);
      QVERIFY(finishes(c.api.loadPsiphonConfig()));
      QCOMPARE(changed.count(), 1);
      QVERIFY(c.api.psiphonConfig().usable());
      QVERIFY(Pref::psiphonConfigJson().contains(QStringLiteral("\"embedded_server_entries\"")));
    }
    _backend.stop();
    // A later run starts from the stored copy, and a failed load keeps it.
    Client later;
    QVERIFY(later.api.psiphonConfig().usable());
    QCOMPARE(later.api.psiphonConfig().clientConfig.value("SponsorId").toString(),
             QStringLiteral("S"));
    QVERIFY(finishes(later.api.loadPsiphonConfig()));
    QVERIFY(later.api.psiphonConfig().usable());

    Pref::setPsiphonConfigJson(QStringLiteral("[not json"));
    // A damaged stored copy yields the empty configuration instead of an error, so a client can
    // still start.
    QCOMPARE(APIs::_loadCachedPsiphon(), PsiphonConfig::empty());
  }

  void usageReportsOnlyWhenSignedIn() {
    startBackend(BackendProcess::seed());
    {
      Client c;
      // Signed out, these three calls finish without sending anything. The exact request counts at
      // the end of the test prove it.
      QVERIFY(finishes(c.api.updateUserStatus(true)));
      QVERIFY(finishes(c.api.storeDataUage()));
      QVERIFY(finishes(c.api.refreshUser()));
    }
    signIn();
    // Set only after signIn has waited for its own refresh, whose reply would otherwise replace
    // these totals.
    Pref::setTotalDataUsage(777777);
    Pref::setTotalConnectionTime(4242);
    Client c;  // made after sign-in: carries the new token
    QVERIFY(!c.api.token().isEmpty());
    QVERIFY(finishes(c.api.updateUserStatus(true)));
    QVERIFY(finishes(c.api.storeDataUage()));
    // Other totals locally; the refresh brings back what the backend saved.
    Pref::setTotalDataUsage(1);
    Pref::setTotalConnectionTime(1);
    QSignalSpy refreshed(&c.api, &APIs::userRefreshed);
    QVERIFY(finishes(c.api.refreshUser()));
    QCOMPARE(refreshed.count(), 1);
    // The values went to the backend with storeDataUage and came back with refreshUser, replacing
    // the local 1s.
    QCOMPARE(Pref::totalDataUsage(), 777777);
    QCOMPARE(Pref::totalConnectionTime(), 4242);
    QCOMPARE(Pref::userModel<UserModel>().dataUseValue(), 777777);

    QCOMPARE(_backend.count("POST /api/user-active"), 1);
    QCOMPARE(_backend.count("POST /api/save-data"), 1);
    // One refresh after sign-in, one here; none while signed out.
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("GET /api/users/1"), 2, kWaitMs);
  }

  void refreshAfterSignOutIsDropped() {
    startBackend(BackendProcess::seed());
    signIn();
    Client c;
    auto f = c.api.refreshUser();
    // Clears the session before the event loop can deliver the reply. The late reply must neither
    // sign the user back in nor restore the totals.
    Pref::clearAuthData();
    QVERIFY(finishes(f));
    QVERIFY(!Pref::isLoggedIn());
    QCOMPARE(Pref::totalDataUsage(), 0);
  }

  void wrongTokenChangesNothing() {
    startBackend(BackendProcess::seed({BackendProcess::server(1, "10.0.0.1", "DE")}));
    signIn();
    // Must come before the Client is built, because a client takes its token at construction.
    Pref::setToken(QStringLiteral("forged"));
    Pref::setTotalDataUsage(5);
    Client c;
    QVERIFY(finishes(c.api.refreshUser()));
    QCOMPARE(Pref::totalDataUsage(), 5);
    QVERIFY(finishes(c.api.loadServers()));
    // Other tests load the catalogue without signing in, so it is the wrong token, not a missing
    // one, that leaves the list empty.
    QVERIFY(c.api.servers().isEmpty());
  }

  // Details arrive through the callback, while the future carries an error text that is empty on
  // success. The lambdas write to locals by reference, so the test waits for each lookup before
  // reading them.
  void ipDetails() {
    startBackend(BackendProcess::seed());
    Client c;
    IPDetails got;
    auto found = c.api.getIPDetails([&](const IPDetails& d) { got = d; });
    QVERIFY(finishes(found));
    QCOMPARE(found.result(), QString());
    QCOMPARE(got.query, QStringLiteral("127.0.0.1"));
    QCOMPARE(got.isp, QStringLiteral("Loopback"));
    QCOMPARE(got.zip, QStringLiteral(" - - - - "));

    _backend.stop();
    bool called = false;
    auto lookup = c.api.getIPDetails([&](const IPDetails&) { called = true; });
    QVERIFY(finishes(lookup));
    // On failure the callback is skipped altogether and only the error text reports the outcome.
    QVERIFY(!called);
    QVERIFY(!lookup.result().isEmpty());
  }
};

// Runs the tests on a core application without a GUI, so no display is needed. The moc file is
// included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(ApiServicesTest)
#include "api_services_test.moc"
