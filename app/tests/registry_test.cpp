// Controller registry and screen stack: first registration wins, controllers
// belong to the screen on top when registered and go with it; the tab
// controller's catalogue rule.
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/home/main_controller.h"
#include "app/shell/controller_registry.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"

// A controller with the registry's optional hooks.
class Hooked : public QObject {
  Q_OBJECT
 public:
  // Plain public counters, so a test can read how many times each hook ran.
  int inits = 0;
  int closes = 0;
  // Q_INVOKABLE puts the hooks in the meta-object, where they can be called by name on a plain
  // QObject without a shared base class.
  Q_INVOKABLE void onInit() { ++inits; }
  Q_INVOKABLE void onClose() { ++closes; }
};

// Has neither hook, so registering it shows that they are optional. It is a type of its own
// because the registry finds controllers by type, which lets a test hold one beside a Hooked.
class Counter : public QObject {
  Q_OBJECT
};

// Made for the whole run by its factory.
class RunWide : public QObject {
  Q_OBJECT
};

// A connection that never runs: the catalogue may choose freely.
struct IdleConnection : ConnectionInfo {
  bool idle() const override { return true; }
  QString tunnelProxy() const override { return {}; }
  void setSelectedServer(const Vpn&) override {}
};

// The registry and the navigator are single instances shared by the tests, so init() and cleanup()
// put both back around each one. A test that leaves controllers or screens behind would change
// what the next one finds.
class RegistryTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  ControllerRegistry& reg() { return ControllerRegistry::instance(); }
  Navigator& nav() { return Navigator::instance(); }

 private slots:
  void initTestCase() {
    // The store is opened in a temporary directory, which keeps the tests away from the user's own
    // preferences.
    QVERIFY(Pref::initializeStore(_dir.path()));
    ControllerRegistry::addFactory(
        QStringLiteral("RunWide"), [] { return new RunWide; }, ControllerRegistry::Lifetime::Run);
    // What the composition root adds for the screens' controllers.
    ControllerRegistry::addFactory(QStringLiteral("MainController"),
                                   [] { return new MainController; });
  }
  void init() {
    // Comes before the reset because withAViewDeletionWaitsForTheScreenToGo leaves a view
    // attached. With one attached, deletion waits for screenDestroyed(), which the other tests
    // don't send.
    nav().setViewAttached(false);
    nav().reset();
  }
  void cleanup() {
    nav().reset();
    reg().reset();
    // No event loop runs between tests, so objects released with deleteLater() would live on into
    // the next test unless their deletion is carried out here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void firstRegistrationWins() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    auto* first = reg().put(new Counter);
    // A QPointer turns null when its object is deleted, so the test can ask about the second
    // Counter after the registry has dropped it.
    QPointer<Counter> second = new Counter;
    QCOMPARE(reg().put(second.data()), first);
    QVERIFY(second.isNull());  // the newly made one is dropped
    QCOMPARE(reg().find<Counter>(), first);
  }

  void initRunsOnceOnRegistration() {
    auto* hooked = reg().put(new Hooked);
    // The duplicate is dropped in favour of the first one, whose hook must not run a second time.
    reg().put(new Hooked);
    QCOMPARE(hooked->inits, 1);
  }

  void controllersGoWithTheScreenThatWasOnTop() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    QPointer<Hooked> onMain = reg().put(new Hooked);
    nav().push(QStringLiteral("AccountScreen"));
    QPointer<Counter> onAccount = reg().put(new Counter);
    QCOMPARE(reg().scopeOf<Counter>(), nav().currentScope());

    QVERIFY(nav().pop());
    // find() stops returning the controller as soon as its screen is popped, while the object
    // itself lives until the deferred deletion two lines below.
    QVERIFY(!reg().find<Counter>());
    QCOMPARE(reg().find<Hooked>(), onMain.data());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(onAccount.isNull());
    QVERIFY(!onMain.isNull());
  }

  void replacingTheStackDisposesEverythingAndTheNextScreensMakeFreshOnes() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    QPointer<Hooked> old = reg().put(new Hooked);
    // A second screen on top puts the Hooked one level down, so replaceAll() has to clear the
    // whole stack and not just the current screen.
    nav().push(QStringLiteral("SignInScreen"));
    nav().replaceAll(QStringLiteral("SplashScreen"));
    QVERIFY(!reg().find<Hooked>());
    // Read before the deferred deletions are sent, while the old object still exists; onClose()
    // has run by then.
    QCOMPARE(old->closes, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(old.isNull());
    nav().replaceAll(QStringLiteral("MainScreen"));
    auto* fresh = reg().put(new Hooked);
    QVERIFY(fresh);
    QCOMPARE(fresh->inits, 1);
  }

  void runWideControllersSurviveReplacingTheStack() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    nav().push(QStringLiteral("AccountScreen"));
    // Made while AccountScreen is on top, yet it gets scope 0 instead of that screen's scope,
    // because its factory was added with Lifetime::Run.
    QPointer<RunWide> made = reg().get<RunWide>();
    QVERIFY(made);
    QCOMPARE(reg().scopeOf<RunWide>(), 0);
    nav().replaceAll(QStringLiteral("SignInScreen"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(reg().get<RunWide>(), made.data());
    // Looking it up by name and by type must lead to the same object, or QML and C++ would each
    // hold their own.
    QCOMPARE(qobject_cast<RunWide*>(reg().get(QStringLiteral("RunWide"))), made.data());
  }

  void getWithoutAFactoryMakesOneForTheCurrentScreen() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    // Counter has no factory, so the typed get() constructs one itself and ties it to the current
    // screen. The second call finds that one again.
    auto* made = reg().get<Counter>();
    QVERIFY(made);
    QCOMPARE(reg().get<Counter>(), made);
    QCOMPARE(reg().scopeOf<Counter>(), nav().currentScope());
  }

  void permanentControllersOutliveEveryScreen() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    auto* lc = reg().putPermanent(new Counter);
    // Replacing a screen with one of the same name is still a replacement and would dispose of a
    // controller that belonged to the old screen.
    nav().replaceAll(QStringLiteral("MainScreen"));
    QCOMPARE(reg().find<Counter>(), lc);
  }

  void withAViewDeletionWaitsForTheScreenToGo() {
    nav().setViewAttached(true);
    nav().replaceAll(QStringLiteral("MainScreen"));
    // Remembered before the replacement, since currentScope() then names the new screen and
    // screenDestroyed() needs the old one.
    const int scope = nav().currentScope();
    QPointer<Counter> c = reg().put(new Counter);
    nav().replaceAll(QStringLiteral("MainScreen"));
    QVERIFY(!reg().find<Counter>());  // unlinked at once
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!c.isNull());  // still alive for the outgoing view
    // Plays the part of the view reporting that the outgoing screen is gone; that report releases
    // the controller for deletion.
    nav().screenDestroyed(scope);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(c.isNull());
  }

  void getMakesByFactoryForTheCurrentScreen() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    QObject* mc = reg().get(QStringLiteral("MainController"));
    QVERIFY(qobject_cast<MainController*>(mc));
    QCOMPARE(reg().get(QStringLiteral("MainController")), mc);
    QCOMPARE(reg().scopeOf<MainController>(), nav().currentScope());
    // Has to be set before the call that warns. It also makes the test fail if the warning doesn't
    // come.
    QTest::ignoreMessage(QtWarningMsg, "registry: no controller named NoSuchController");
    QVERIFY(!reg().get(QStringLiteral("NoSuchController")));
  }

  void navigatorKeepsTheLastScreen() {
    nav().replaceAll(QStringLiteral("MainScreen"));
    QSignalSpy spy(&nav(), &Navigator::navigated);
    // Popping the last screen is refused, and no signal is sent that would make a view start a
    // transition.
    QVERIFY(!nav().pop());
    QCOMPARE(spy.count(), 0);
    nav().push(QStringLiteral("A"));
    nav().replace(QStringLiteral("B"));
    QCOMPARE(nav().screens(), (QStringList{QStringLiteral("MainScreen"), QStringLiteral("B")}));
    // Signal 0 is the push and signal 1 the replace; the first argument names the operation.
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("replace"));
  }

  // changeTab and the catalogue, with the real backend client against the
  // reference backend: rows are (catalogue size, visits) -> catalogue loads.
  void changeTabLoadsOnlyOnARepeatVisitWithAnEmptyCatalogue_data() {
    QTest::addColumn<int>("servers");
    QTest::addColumn<QList<int>>("tabs");
    QTest::addColumn<int>("loads");
    QTest::newRow("first visit, empty") << 0 << QList<int>{1} << 0;
    QTest::newRow("second visit, empty") << 0 << QList<int>{1, 0, 1} << 1;
    // Staying on the tab counts as a visit too: the first of the three loads nothing, the second
    // and third load once each, which makes 2.
    QTest::newRow("third visit, empty") << 0 << QList<int>{1, 1, 1} << 2;
    QTest::newRow("second visit, servers") << 2 << QList<int>{1, 0, 1} << 0;
    QTest::newRow("other tabs never load") << 0 << QList<int>{2, 3, 2, 0} << 0;
  }
  void changeTabLoadsOnlyOnARepeatVisitWithAnEmptyCatalogue() {
    QFETCH(int, servers);
    QFETCH(QList<int>, tabs);
    QFETCH(int, loads);
    if (!BackendProcess::available())
      QSKIP("the reference backend is not built (VELMORA_BUILD_TOOLS=OFF)");
    QJsonArray list;
    for (int i = 0; i < servers; ++i)
      list.append(BackendProcess::server(i + 1, QStringLiteral("10.0.0.%1").arg(i + 1), "DE"));
    BackendProcess backend;
    QVERIFY(backend.start(BackendProcess::seed(list)));
    // Must be set before APIs is constructed, because its first load starts on its own and would
    // go to another host.
    Config::setHostOverride(backend.base());
    const QString catalogue = QStringLiteral("GET /api/server/all");

    nav().replaceAll(QStringLiteral("MainScreen"));
    IdleConnection connection;
    // Registered and not passed on: the registry is the one link between this client and the
    // MainController below.
    auto* apis = reg().put(new APIs(&connection));
    // Each wait outlasts the catalogue request's own 15 s time-out, so a
    // slow backend on a loaded machine ends the load rather than the test.
    constexpr int kWaitMs = 30000;
    QTRY_COMPARE_WITH_TIMEOUT(backend.count(catalogue), 1, kWaitMs);  // its own first load
    QTRY_VERIFY_WITH_TIMEOUT(!apis->loading(), kWaitMs);
    QCOMPARE(apis->serverCount(), servers);
    // Loads the client starts (the backend may see a request twice when
    // Qt resends it on a keep-alive connection the server just closed).
    int started = 0;
    // Counts changes to "loading" and leaves out the changes back, so one load adds 1 although the
    // signal comes twice.
    connect(apis, &APIs::loadingChanged, apis, [&] { started += apis->loading() ? 1 : 0; });
    MainController mc;
    for (int t : tabs) {
      mc.changeTab(t);
      // Each load has to end before the next visit, so that loads stay separate in the count.
      QTRY_VERIFY_WITH_TIMEOUT(!apis->loading(), kWaitMs);
    }
    // Time for a load that shouldn't happen to show up before the count is compared.
    QTest::qWait(100);
    QCOMPARE(started, loads);
    QVERIFY(backend.count(catalogue) >= 1 + loads);
    QCOMPARE(mc.currentTab(), tabs.last());
    // The override is global and would send later tests to a backend that stops with this one.
    Config::setHostOverride({});
  }

  void changeTabWithoutABackendClientStillSwitches() {
    MainController mc;
    mc.changeTab(1);
    // The repeat visit is the one that asks for the catalogue, here with no client registered; the
    // tab must still be set.
    mc.changeTab(1);
    QCOMPARE(mc.currentTab(), 1);
  }

  void tabStateStartsOnConnectAndTracksVisits() {
    MainController mc;
    QCOMPARE(mc.currentTab(), 0);
    QCOMPARE(mc.visitedTabList(), QVariantList{0});
    QSignalSpy tabSpy(&mc, &MainController::currentTabChanged);
    mc.changeTab(3);
    mc.changeTab(2);
    mc.changeTab(7);  // out of range: ignored
    QCOMPARE(mc.currentTab(), 2);
    // The list comes back in ascending order, not in order of visits: tab 3 was opened before tab
    // 2.
    QCOMPARE(mc.visitedTabList(), (QVariantList{0, 2, 3}));
    // Tabs 3 and 2 send one signal each, and the refused 7 sends none.
    QCOMPARE(tabSpy.count(), 2);
  }

  void backOnASecondaryTabReturnsToTheFirst() {
    MainController mc;
    mc.changeTab(2);
    // True means the back action was used up here. On tab 0 the answer is false and the caller
    // goes on with it.
    QVERIFY(mc.handleBack());
    QCOMPARE(mc.currentTab(), 0);
    QVERIFY(!mc.handleBack());  // let through to the navigator
  }
};

QTEST_GUILESS_MAIN(RegistryTest)
#include "registry_test.moc"
