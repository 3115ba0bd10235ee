// The app beside the user's other programs, on a private session bus under
// Xvfb with an unknown desktop (XDG_CURRENT_DESKTOP=X-Unknown):
//  - the tray icon as a StatusNotifierItem: a small watcher registered here
//    makes Qt export it; its tooltip, its com.canonical.dbusmenu menu, and a
//    "clicked" on the menu's Disconnect;
//  - the desktop notifications for a connection lost, back and failed,
//    against a fake org.freedesktop.Notifications, in both languages, and
//    none for what the user did;
//  - the home screen's local proxy address where the system proxy could not
//    be set, with the core with a fake session (a real listener) beside the
//    app: the copied text is what the core listens on.
// The watcher and the notification server answer from a thread of their own,
// since Qt asks the watcher with blocking calls from the UI thread.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QClipboard>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMutex>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "app/base/app_clock.h"
#include "app/base/app_translations.h"
#include "app/base/config.h"
#include "app/base/network_status.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/desktop/connection_notices.h"
#include "app/desktop/tray_icon.h"
#include "app/platform/desktop_notifier.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/language_controller.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/support/connection_reset.h"
#include "app/tests/support/qml_root.h"
#include "app/tests/support/scripted_child.h"
#include "app/tests/support/tiny_http.h"

namespace {

// The limit for each wait and for each D-Bus call.
constexpr int kWaitMs = 15000;
// The code under test uses the default session connection, so its calls to the fakes really cross
// the bus. The name is also how cleanupTestCase() finds this connection again.
const QString kFakes = QStringLiteral("fakes");  // the fakes' own bus connection

// org.kde.StatusNotifierWatcher with a host, so Qt exports its tray icon.
class FakeWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  // Qt takes a tray as available only when the watcher reports a host.
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  // Called from the test's thread while registrations arrive on the bus thread, so it hands out a
  // copy made under the lock.
  QStringList items() const {
    QMutexLocker lock(&_mu);
    return _items;
  }

 public slots:
  // Runs on the bus thread. message() is valid only inside a call that came over D-Bus. Whichever
  // form the item uses, a bus name is kept: "/StatusNotifierItem" sent by ":1.42" is stored as
  // ":1.42". The list only grows, so the newest item is the last.
  void RegisterStatusNotifierItem(const QString& service) {
    QMutexLocker lock(&_mu);
    // An item may name itself by its object path on the caller's connection.
    _items << (service.startsWith(QLatin1Char('/')) ? message().service() : service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  mutable QMutex _mu;
  QStringList _items;
};

// One recorded Notify call: replaces is the id the caller sent, with 0 for a new notice, and id is
// the one it got back.
struct Notice {
  QString app;
  uint replaces;
  QString title;
  QString body;
  uint id;
};

// org.freedesktop.Notifications, recording every Notify.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QList<Notice> notices() const {
    QMutexLocker lock(&_mu);
    return _notices;
  }
  // Leaves _next alone, so ids stay unique across tests and a late reference to an old notice
  // cannot match a new one.
  void clear() {
    QMutexLocker lock(&_mu);
    _notices.clear();
  }

 public slots:
  // QtDBus derives the D-Bus signature from these parameter types, so the unnamed ones must stay,
  // in this order.
  uint Notify(const QString& app, uint replaces, const QString&, const QString& title,
              const QString& body, const QStringList&, const QVariantMap&, int) {
    QMutexLocker lock(&_mu);
    // A replacing call keeps its id. New ones count from 1, because 0 means "replaces nothing": a
    // first call with 0 gets 1, and a second that replaces 1 gets 1 again.
    const uint id = replaces ? replaces : ++_next;
    _notices << Notice{app, replaces, title, body, id};
    return id;
  }
  // Announces body text and nothing else, so a client has no reason to expect action buttons.
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }

 private:
  mutable QMutex _mu;
  QList<Notice> _notices;
  uint _next = 0;
};

// A call answered while the UI thread goes on (the tray answers on it).
QDBusMessage callAndWait(const QDBusMessage& call) {
  const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, kWaitMs);
  // Waits a second longer than the call's own timeout, so a silent peer ends in a D-Bus error
  // reply and not in a call that is still pending.
  QTest::qWaitFor([&] { return pending.isFinished(); }, kWaitMs + 1000);
  return pending.reply();
}

// Reads one property of the tray item through the standard Properties interface. An error or an
// empty reply gives an invalid variant, which callers turn into a default value; that lets a
// polling check simply ask again.
QVariant itemProperty(const QString& service, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      service, QStringLiteral("/StatusNotifierItem"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << name;
  const QDBusMessage reply = callAndWait(get);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Get wraps its result in a variant, which is taken off here.
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// The title of the item's ToolTip (s icon, a(iiay) pictures, s title, s text).
QString toolTipTitle(const QString& service) {
  // A QDBusArgument is a stream: the fields have to be read in the exact order of the signature,
  // including those nobody needs.
  const QDBusArgument arg = itemProperty(service, QStringLiteral("ToolTip")).value<QDBusArgument>();
  QString icon, title, text;
  arg.beginStructure();
  arg >> icon;
  arg.beginArray();
  // The pictures are read only to move past them to the title.
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    arg.beginStructure();
    arg >> w >> h >> bytes;
    arg.endStructure();
  }
  arg.endArray();
  arg >> title >> text;
  arg.endStructure();
  return title;
}

// The id is the menu's own and goes back to it in the "clicked" event.
struct MenuEntry {
  int id;
  QString label;
};

// The menu's shown entries (separators left out), from dbusmenu's GetLayout:
// (u revision, (i id, a{sv} properties, av children)).
QList<MenuEntry> menuEntries(const QString& service) {
  // The item itself says where its menu lives, so no object path is assumed here.
  const QDBusObjectPath path =
      itemProperty(service, QStringLiteral("Menu")).value<QDBusObjectPath>();
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, path.path(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
  // Parent 0 is the root, depth -1 asks for all levels, and the empty list asks for all
  // properties.
  call << 0 << -1 << QStringList();
  const QDBusMessage reply = callAndWait(call);
  QList<MenuEntry> out;
  // A good reply carries the revision and the layout. An error has fewer arguments and gives an
  // empty list, which a polling caller can try again.
  if (reply.arguments().size() < 2) return out;
  const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
  int id = 0;
  QVariantMap props;
  root.beginStructure();
  // The root's own id and properties are read only to reach its children.
  root >> id >> props;
  root.beginArray();
  while (!root.atEnd()) {
    QDBusVariant child;
    // Each child arrives wrapped in a variant that holds the same id, properties and children
    // structure.
    root >> child;
    const QDBusArgument item = child.variant().value<QDBusArgument>();
    int childId = 0;
    QVariantMap childProps;
    QVariantList grandChildren;
    item.beginStructure();
    // The grandchildren have to be taken out to complete the structure, though only the first
    // level is listed.
    item >> childId >> childProps >> grandChildren;
    item.endStructure();
    if (childProps.value(QStringLiteral("type")).toString() == QLatin1String("separator")) continue;
    // dbusmenu leaves out properties that have their default value, so a missing "visible" means
    // shown, just as a missing "type" means an ordinary entry.
    if (!childProps.value(QStringLiteral("visible"), true).toBool()) continue;
    out << MenuEntry{childId, childProps.value(QStringLiteral("label")).toString()};
  }
  root.endArray();
  root.endStructure();
  return out;
}

QStringList labels(const QList<MenuEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out << e.label;
  return out;
}

// Reads the menu afresh, so the id belongs to the menu as it is now. False means that no entry has
// this label or that the call failed. True says only that the click was answered; its effect may
// come later, so callers poll for it.
bool clickMenu(const QString& service, const QString& label) {
  for (const MenuEntry& e : menuEntries(service)) {
    if (e.label != label) continue;
    const QDBusObjectPath path =
        itemProperty(service, QStringLiteral("Menu")).value<QDBusObjectPath>();
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path.path(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // Event takes an id, an event name, a variant and an unsigned timestamp. The 0u matters: a
    // plain 0 would be sent as a signed integer and break the signature.
    call << e.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return callAndWait(call).type() == QDBusMessage::ReplyMessage;
  }
  return false;
}

Vpn germany() { return Vpn::fromJson(BackendProcess::server(7, "10.0.0.7", "DE")); }

}  // namespace

// Each test drives the app from one end and looks at the other. Scripted children or the fake core
// play the connection, HomeController changes state, and the tray, the notices or the home screen
// must follow. The bus fakes live for the whole run, while init() and cleanup() renew the store,
// the processes and the recorded notices around every test and every data row.
class DesktopIntegrationTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  QString _programs;  // scripted programs: files only, never run
  QThread _busThread;
  // The fakes have no parent, since an object with a parent cannot move to another thread;
  // cleanupTestCase() deletes them.
  FakeWatcher* _watcher = nullptr;
  FakeNotifications* _notifications = nullptr;

  HomeController* home() { return ControllerScopes::instance().get<HomeController>(); }
  std::shared_ptr<VpnProcesses> _processes;  // a fresh one per test

  // Builds connection parts that start no real program and put proxy settings into the given
  // store, then registers them for the controllers. It has to run before a test first calls
  // home(), so that the controller is made from these parts.
  void scriptedSeams(std::shared_ptr<ProxySettingsStore> store) {
    _processes = std::make_shared<VpnProcesses>(
        VpnProcesses::Parts{_programs, ScriptedChild::launcher(),
                            std::make_shared<SystemProxy>(
                                std::move(store), _dir.filePath("proxy_backup.json").toStdString()),
                            _dir.filePath(QStringLiteral("psiphon"))});
    addConnectionFactories(_processes);
  }
  // Sets both the saved choice and the translations in use, so the two cannot disagree.
  void useLanguage(const QString& lan) {
    Pref::setLan(lan);
    AppTranslations::setCurrentLocale(lan);
  }

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no session bus: run under a session");
    // The fakes' own connection and thread, before Qt looks for a tray host.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kFakes);
    _watcher = new FakeWatcher;
    _notifications = new FakeNotifications;
    // Registered before they move, so QtDBus's helpers move with them.
    QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), _watcher,
                               QDBusConnection::ExportAllContents));
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), _notifications,
                               QDBusConnection::ExportAllSlots));
    // From here on slots run on the bus thread while the tests read from the main one, which is
    // why both fakes lock.
    _watcher->moveToThread(&_busThread);
    _notifications->moveToThread(&_busThread);
    _busThread.start();
    // The names are claimed last: whoever sees a service appear finds its object registered and
    // its thread running.
    QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("vpn.log")));
    _programs = _dir.filePath(QStringLiteral("programs"));
    QDir().mkpath(_programs);
    // Empty files under both program names, so a check that the programs exist passes.
    for (bool psiphon : {false, true}) {
      QFile f(QDir(_programs).filePath(ProcessVpnBackend::programName(psiphon)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:9"));  // reports go nowhere
    // Connecting must not depend on whether the test machine is online.
    NetworkStatus::setOverride([] { return true; });
  }

  void cleanupTestCase() {
    // Looks up the existing connection by its name; it does not open a new one.
    QDBusConnection bus(kFakes);
    bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(kFakes);
    // The objects are off the bus by now, so no call can reach them while they are being deleted.
    _watcher->deleteLater();  // in their own thread, before it ends
    _notifications->deleteLater();
    _busThread.quit();
    // Destroying a QThread that still runs aborts the program, so its end is awaited.
    _busThread.wait();
  }

  void init() {
    static int n = 0;
    // A new folder each time (store1, store2 and so on), so no saved server, language or connected
    // flag carries over.
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store%1").arg(++n))));
    AppClock::instance().setManual(true);
    ScriptedChild::started().clear();
    // The proxy settings are kept in memory, so these tests leave the session's own settings
    // alone.
    scriptedSeams(std::make_shared<MemoryProxyStore>());
    _notifications->clear();
    useLanguage(QStringLiteral("en"));
  }

  void cleanup() {
    AppTranslations::resetLocale();
    // A connection that cannot be wound down in time fails the test that left it, not the next
    // one.
    QVERIFY(resetConnectionTest(_processes, kWaitMs));
  }

  void trayItemShowsTheStateAndItsMenuDisconnects() {
    // Saved before this test first calls home(), so the server is already there when the
    // controller is asked to connect.
    Pref::setVpn(germany());
    auto* language = ControllerScopes::instance().putPermanent(new LanguageController);
    int shown = 0;
    int quits = 0;
    TrayIcon tray(
        home(), language, [&] { ++shown; }, [&] { ++quits; });
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    // The registration arrives on the bus thread and needs polling. The last entry is taken
    // because items of earlier trays stay in the list.
    QTRY_VERIFY_WITH_TIMEOUT(!_watcher->items().isEmpty(), kWaitMs);
    const QString item = _watcher->items().last();

    QTRY_COMPARE_WITH_TIMEOUT(toolTipTitle(item), QStringLiteral("Velmora VPN — Not Connected"),
                              kWaitMs);
    QCOMPARE(labels(menuEntries(item)), (QStringList{"Connect", "Show", "Quit"}));

    QVERIFY(clickMenu(item, QStringLiteral("Connect")));  // the power button's way
    // A QPointer, because the child may be deleted once the connection ends. The check after
    // Disconnect accepts either that or a closed stdin as the sign that it was told to stop.
    QPointer<ScriptedChild> c = ScriptedChild::waitForStarted(1, kWaitMs);
    QVERIFY(c);
    QTRY_COMPARE_WITH_TIMEOUT(toolTipTitle(item),
                              "Velmora VPN — Connecting… · " + home()->regionLabel(), kWaitMs);
    c->say(R"({"event":"state","state":"connected"})");
    // Compared without polling: the controller has to handle the line within say(). The tooltip
    // travels over the bus and is polled for.
    QCOMPARE(home()->vpnState(), ConnectionStates::Connected);
    QTRY_COMPARE_WITH_TIMEOUT(toolTipTitle(item),
                              QStringLiteral("Velmora VPN — Connected · ") + home()->regionLabel(),
                              kWaitMs);
    // Without this an empty region would satisfy the tooltip comparisons above.
    QVERIFY(!home()->regionLabel().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(labels(menuEntries(item)),
                              (QStringList{"Disconnect", "Show", "Quit"}), kWaitMs);

    QVERIFY(clickMenu(item, QStringLiteral("Disconnect")));
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), ConnectionStates::Disconnected, kWaitMs);
    QVERIFY(c.isNull() || c->stdinClosed);
    QVERIFY(clickMenu(item, QStringLiteral("Show")));
    QTRY_COMPARE_WITH_TIMEOUT(shown, 1, kWaitMs);
    // Show must not have triggered the other callback as well.
    QCOMPARE(quits, 0);

    // The same item has to change its language in place; no new tray icon is created for it.
    language->changeLocale(QStringLiteral("zh"));
    QTRY_COMPARE_WITH_TIMEOUT(toolTipTitle(item), QStringLiteral("韦尔摩VPN — 未连接"), kWaitMs);
    QCOMPARE(labels(menuEntries(item)), (QStringList{"连接", "显示", "退出"}));
    QVERIFY(clickMenu(item, QStringLiteral("退出")));
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kWaitMs);
  }

  // Among the steps, "exit" ends the child with code 1 and "user-stop" is the user's disconnect.
  // Any other word is sent as the core's state.
  void noticesForWhatTheUserDidNotDo_data() {
    QTest::addColumn<QString>("lan");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");  // "title | body" of each notice, in order
    const QString enLost =
        "Connection lost | Reconnecting… Websites may not load until the "
        "connection is back.";
    const QString enBack = "Connected again | Your connection goes through the VPN again.";
    const QString enFailed = "Could not connect | Try another location or try again later.";
    const QString zhLost = "连接已中断 | 正在重新连接……连接恢复前网站可能无法打开。";
    const QString zhBack = "已重新连接 | 您的网络连接已重新通过 VPN。";
    const QString zhFailed = "连接失败 | 请换一个节点或稍后重试。";
    const QStringList lostAndBack{"connected", "reconnecting", "connected"};
    const QStringList failed{"failed", "exit"};
    QTest::newRow("en: lost, then back") << "en" << lostAndBack << QStringList{enLost, enBack};
    QTest::newRow("zh: lost, then back") << "zh" << lostAndBack << QStringList{zhLost, zhBack};
    QTest::newRow("en: connecting fails") << "en" << failed << QStringList{enFailed};
    QTest::newRow("zh: connecting fails") << "zh" << failed << QStringList{zhFailed};
    // Nothing was up yet, so reconnecting is not a loss: only the final failure is told.
    QTest::newRow("en: retried before the first connection, then fails")
        << "en" << QStringList{"reconnecting", "exit"} << QStringList{enFailed};
    // The title is the same as for a loss, but the body differs, because nothing is reconnecting
    // any more.
    QTest::newRow("en: a connection that was up ends")
        << "en" << QStringList{"connected", "exit"}
        << QStringList{
               "Connection lost | The VPN connection has ended. Connect again in Velmora "
               "VPN."};
    QTest::newRow("en: the user disconnects")
        << "en" << QStringList{"connected", "user-stop"} << QStringList{};
    // The loss was told before the user stepped in; stopping adds no second notice.
    QTest::newRow("en: the user stops the reconnecting")
        << "en" << QStringList{"connected", "reconnecting", "user-stop"} << QStringList{enLost};
  }
  void noticesForWhatTheUserDidNotDo() {
    QFETCH(QString, lan);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    useLanguage(lan);
    const auto notifier = createDesktopNotifier(nullptr);
    // Created before connecting, so it sees every change of state, and after the notifier, so it
    // is destroyed before the object it points to.
    ConnectionNotices notices(home(), notifier.get());
    home()->connectToVpn(germany());
    QPointer<ScriptedChild> c = ScriptedChild::waitForStarted(1, kWaitMs);
    QVERIFY(c);
    for (const QString& step : steps) {
      // A moment between the core's events, as between real ones: the
      // notifier learns the id of each notice it may replace.
      QTest::qWait(100);
      if (step == QLatin1String("exit")) {
        QVERIFY(c);
        c->end(1);
      } else if (step == QLatin1String("user-stop")) {
        // The same call that connected ends the connection here.
        home()->connectToVpn(germany());  // the power button while up
      } else {
        QVERIFY(c);
        c->say(QStringLiteral(R"({"event":"state","state":"%1","msg":"x"})").arg(step).toUtf8());
      }
    }
    // Only the rows whose last step is "connected" end with the connection up.
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(),
                              steps.last() == QLatin1String("connected")
                                  ? ConnectionStates::Connected
                                  : ConnectionStates::Disconnected,
                              kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_notifications->notices().size(), expected.size(), kWaitMs);
    // The poll above stops as soon as the number is reached; this pause and the second size check
    // catch a notice too many.
    QTest::qWait(200);  // nothing more comes
    const QList<Notice> got = _notifications->notices();
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
      QCOMPARE(got[i].title + " | " + got[i].body, expected[i]);
      QCOMPARE(got[i].app, lan == QLatin1String("zh") ? QStringLiteral("韦尔摩VPN")
                                                      : QStringLiteral("Velmora VPN"));
      // "back" takes the place of the "lost" it answers.
      if (i > 0) QCOMPARE(got[i].replaces, got[i - 1].id);
    }
  }

  // Where the system proxy could not be pointed at the core, the home screen
  // shows the core's address to set by hand; where it could, nothing.
  void localProxyAddressWhereNoProxyCouldBeSet_data() {
    // "desktop" leaves the choice of store to the app, "refuse" makes the store's writes fail and
    // "take" lets them succeed.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("shown");
    QTest::newRow("an unknown desktop") << "desktop" << true;
    QTest::newRow("settings that refuse the change") << "refuse" << true;
    QTest::newRow("settings that take it") << "take" << false;
  }
  void localProxyAddressWhereNoProxyCouldBeSet() {
    QFETCH(QString, settings);
    QFETCH(bool, shown);
    QTemporaryDir programs;
    // The fake core is linked under the file name the app looks for, so the app starts it as it
    // would the real one.
    QVERIFY(QFile::link(QStringLiteral(VELMORA_FAKE_CORE_BIN),
                        QDir(programs.path()).filePath(ProcessVpnBackend::programName(false))));
    // The core inherits this from the test's environment, so it has to be set before the power
    // button starts it.
    qputenv("VELMORA_FAKE_SESSION", "up");
    auto store = std::make_shared<MemoryProxyStore>();
    store->failWrites = settings == QLatin1String("refuse");
    // With the launcher left empty, a real process is started, unlike in the scripted tests.
    VpnProcesses::Parts parts{programs.path(), {}, {}, {}};
    // The desktop's own store, picked by XDG_CURRENT_DESKTOP (X-Unknown here).
    if (settings != QLatin1String("desktop"))
      parts.proxy =
          std::make_shared<SystemProxy>(store, _dir.filePath("proxy_backup.json").toStdString());
    // Takes the place of the parts init() made, and is handed to QmlRoot before start() so the
    // screen's controllers use it.
    _processes = std::make_shared<VpnProcesses>(parts);

    QmlRoot root;
    root.parts.processes = _processes;
    QVERIFY(root.start({}, {}, [] { Pref::setVpn(germany()); }));
    QVERIFY(root.press(QStringLiteral("powerButton")));
    QTRY_COMPARE_WITH_TIMEOUT(home()->vpnState(), ConnectionStates::Connected, kWaitMs);
    // The address is polled for separately, since it may arrive after the state has turned to
    // connected.
    QTRY_VERIFY_WITH_TIMEOUT(!home()->tunnelProxy().isEmpty(), kWaitMs);
    const QString listening = home()->tunnelProxy();
    // The attempt to set the proxy has to be over before either outcome can be judged.
    _processes->waitForProxy();
    if (!shown) {
      // The settings must name the very address the core reported, not merely some proxy.
      QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(store->pointedAt()), listening, kWaitMs);
      // A panel that appears wrongly gets a moment to do so before its absence is checked.
      QTest::qWait(100);
      QVERIFY(!root.item(QStringLiteral("manualProxyPanel")));
      QCOMPARE(home()->manualProxy(), QString());
      root.stop();
      return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(root.item(QStringLiteral("manualProxyPanel")), kWaitMs);
    QCOMPARE(root.text(QStringLiteral("manualProxyAddress")), listening);
    QVERIFY(!root.text(QStringLiteral("manualProxyHint")).isEmpty());

    // The copy button as a screen reader meets it.
    QAccessibleInterface* copy =
        QAccessible::queryAccessibleInterface(root.item(QStringLiteral("copyProxyButton")));
    // Null if the button is missing or exposes nothing to assistive technology.
    QVERIFY(copy);
    QCOMPARE(copy->role(), QAccessible::Button);
    QCOMPARE(copy->text(QAccessible::Name), QStringLiteral("Copy"));
    // Emptied first, so text left from earlier cannot pass for a copy.
    QGuiApplication::clipboard()->clear();
    QVERIFY(root.press(QStringLiteral("copyProxyButton")));
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), listening, kWaitMs);

    // What was copied is the core's proxy: a page through it.
    TinyHttp origin;
    QVERIFY(origin.listen());
    origin.route(QStringLiteral("/x"), TinyHttp::ok("hello"));
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-sS", "--max-time", "10", "--proxy",
                                        "http://" + QGuiApplication::clipboard()->text(),
                                        origin.url(QStringLiteral("/x"))});
    // Polling keeps this thread's events going while curl runs, so whatever is served from this
    // thread can still answer.
    QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, kWaitMs));
    // Only a working listener at the copied address can bring this back, since curl was told to go
    // through it.
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello"));

    // The same button now disconnects, and the address must disappear with the core that listened
    // on it.
    QVERIFY(root.press(QStringLiteral("powerButton")));
    QTRY_VERIFY_WITH_TIMEOUT(!root.item(QStringLiteral("manualProxyPanel")), kWaitMs);
    // stop() returns the warnings gathered while the screen ran, and a single one fails the test.
    const QStringList warnings = root.stop();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }
};

// Needs a full GUI application, unlike a guiless test: the tray, the clipboard and the home screen
// depend on it.
QTEST_MAIN(DesktopIntegrationTest)
#include "desktop_integration_test.moc"
