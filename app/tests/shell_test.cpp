// The real QML root offscreen: splash timing on a manual clock, the consent
// flow, the main screen's tabs, the message bar and the language and theme
// switches as the user sees them.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "app/base/app_clock.h"
#include "app/home/main_controller.h"
#include "app/shell/app_theme.h"
#include "app/shell/controller_registry.h"
#include "app/shell/language_controller.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/support/qml_root.h"

namespace {

// Generous: transitions run in real time on a loaded machine.
constexpr int kWaitMs = 15000;

}  // namespace

// Each test starts the real QML root through `_root`, moves it on by advancing a manual clock, and
// reads the result from QML items found by name and from the Navigator, ControllerRegistry and
// Pref state. Two kinds of time are at work: the splash follows clock().advance(), while item
// creation and transitions run in real time and are polled with QTRY_VERIFY_WITH_TIMEOUT. Most
// tests begin with start(), whose `setup` decides whether the splash ends in the main screen or
// the consent dialog. cleanup() then stops the root and fails the test on collected QML warnings.
class ShellTest : public QObject {
  Q_OBJECT

 private:
  QmlRoot _root;

  AppClock& clock() { return AppClock::instance(); }

  // Opens a fresh store, lets `setup` write to it, then starts the root.
  void start(const std::function<void()>& setup = {}) {
    // The clock turns manual before the root starts, so no real time counts towards the splash
    // before a test's first check.
    clock().setManual(true);
    QVERIFY(_root.startAtSplash(setup));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"));
  }

  // Looked up anew on each call and null when there is no such item; tests poll `!item(...)` to
  // see that a screen has gone.
  QQuickItem* item(const QString& name) { return _root.find(name); }
  QObject* consent() {
    return _root.window()->findChild<QObject*>(QStringLiteral("consentDialog"));
  }
  // False also while no dialog exists, so it can be polled before the dialog is created.
  bool consentVisible() {
    QObject* c = consent();
    return c && c->property("visible").toBool();
  }
  // Invokes clicked by name instead of sending a mouse event, so it does not depend on the item's
  // position or on a running transition. Tests of real input use QTest::mouseClick.
  void click(const QString& name) {
    auto* it = item(name);
    QVERIFY2(it, qPrintable(name));
    QVERIFY(QMetaObject::invokeMethod(it, "clicked"));
  }
  QString windowTitle() { return _root.window()->title(); }

 private slots:
  void cleanup() {
    // The root stops while the clock is still manual, and the warnings are checked last: a failing
    // QVERIFY returns at once and would otherwise leave the clock manual for the next test.
    const QStringList warnings = _root.stop();
    clock().setManual(false);
    // The app's own QML never warns (missing types, bad bindings, null reads).
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  void splashRevealsItsItemsInStaggeredPhases() {
    start([] { Pref::setIsIntro(); });
    auto* logo = item(QStringLiteral("splashLogo"));
    auto* brand = item(QStringLiteral("splashBrand"));
    auto* slogan = item(QStringLiteral("splashSlogan"));
    QVERIFY(logo && brand && slogan);
    QCOMPARE(logo->opacity(), 0.0);
    QCOMPARE(slogan->opacity(), 0.0);
    // The fractions are parts of 900 ms and the advances add up: 135/900 = 0.15, 270/900 = 0.3,
    // 630/900 = 0.7, then 900/900.
    clock().advance(135);  // intro 0.15: the logo has begun, the name not yet
    QVERIFY(logo->opacity() > 0.0);
    QCOMPARE(brand->opacity(), 0.0);
    clock().advance(135);  // 0.3
    QVERIFY(brand->opacity() > 0.0);
    QCOMPARE(slogan->opacity(), 0.0);
    clock().advance(360);  // 0.7: the logo is done
    QCOMPARE(logo->opacity(), 1.0);
    QVERIFY(slogan->opacity() < 1.0);
    clock().advance(270);  // 900 ms
    QCOMPARE(brand->opacity(), 1.0);
    QCOMPARE(slogan->opacity(), 1.0);
  }

  // Every way to press a Tappable emits clicked() once: a screen reader's
  // press action, Space, Return, Enter and a click. Radio-like ones keep the
  // role and checked state they declare.
  void tappableEmitsClickedOnceForEachWayToPressIt_data() {
    QTest::addColumn<QString>("way");
    for (const char* way : {"press action", "space", "return", "enter", "click"})
      QTest::newRow(way) << QString::fromLatin1(way);
  }
  void tappableEmitsClickedOnceForEachWayToPressIt() {
    QFETCH(QString, way);
    QVERIFY(_root.start());
    QQmlComponent component(qmlEngine(_root.window()->contentItem()));
    // `selected` is there so the test can change Accessible.checked through its binding.
    component.setData(R"(import QtQuick
import Velmora
Tappable {
    property bool selected: true
    x: 10; y: 10; width: 80; height: 40
    text: "Go"
    Accessible.role: Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: selected
})",
                      QUrl());
    // `made` owns the item. setParentItem() below sets only the visual parent, so the item is
    // destroyed when the test returns, before cleanup() stops the root.
    std::unique_ptr<QObject> made(component.create());
    auto* tappable = qobject_cast<QQuickItem*>(made.get());
    QVERIFY2(tappable, qPrintable(component.errorString()));
    tappable->setParentItem(_root.window()->contentItem());
    // Lifts the item above the app's own content, so the mouse click lands on it.
    tappable->setZ(1000);
    // The string form of the signal is needed because clicked() is reached through a plain
    // QQuickItem pointer, which does not declare it.
    QSignalSpy clicked(tappable, SIGNAL(clicked()));

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(tappable);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Go"));
    QCOMPARE(iface->role(), QAccessible::RadioButton);
    QVERIFY(iface->state().checked);
    // The checked state must follow the binding after creation too, not just hold its first value.
    tappable->setProperty("selected", false);
    QVERIFY(!iface->state().checked);

    if (way == QLatin1String("press action")) {
      iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    } else if (way == QLatin1String("click")) {
      // The item spans x 10 to 90 and y 10 to 50, so (50, 30) is its centre.
      QTest::mouseClick(_root.window(), Qt::LeftButton, {}, QPoint(50, 30));
    } else {
      // Any row name other than "space" and "return" ends up as Key_Enter here, so a new way to
      // press needs its own branch.
      const Qt::Key key = way == QLatin1String("space")    ? Qt::Key_Space
                          : way == QLatin1String("return") ? Qt::Key_Return
                                                           : Qt::Key_Enter;
      // Key events go to the item with active focus; without it the key press would never reach
      // the tappable.
      tappable->forceActiveFocus(Qt::TabFocusReason);
      QVERIFY(tappable->hasActiveFocus());
      QTest::keyClick(_root.window(), key);
    }
    QCOMPARE(clicked.count(), 1);
  }

  void returningUserGoesToTheMainScreenAfter1500ms() {
    start([] { Pref::setIsIntro(); });
    // 1499 ms must still show the splash and 1 ms more must leave it, which pins the limit at
    // exactly 1500.
    clock().advance(1499);
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"));
    clock().advance(1);
    QVERIFY(!consentVisible());
    QCOMPARE(Navigator::instance().screens(), QStringList{QStringLiteral("MainScreen")});
    // The Navigator's list changes at once, but the new item appears and the splash item goes in
    // real time, hence the waits.
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("splashScreen")), kWaitMs);
  }

  void firstRunAsksForConsent_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("stored");
    QTest::newRow("agree") << "agreeButton" << true;
    QTest::newRow("disagree") << "disagreeButton" << false;
  }
  void firstRunAsksForConsent() {
    QFETCH(QString, button);
    QFETCH(bool, stored);
    // With no setup the fresh store has no intro flag, and that is what brings up the dialog.
    start();
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(consentVisible(), kWaitMs);
    // It cannot be dismissed beside it, and the main screen waits for it.
    QTest::mouseClick(_root.window(), Qt::LeftButton, {}, QPoint(3, 3));
    clock().advance(5000);
    QVERIFY(consentVisible());
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"));

    click(button);
    QCOMPARE(Pref::isIntro(), stored);
    // Checks the key itself as well as the value: after "disagree" nothing may be stored, not even
    // false.
    QCOMPARE(Pref::box()->contains(Pref::kIsIntro), stored);
    QCOMPARE(Navigator::instance().screens(), QStringList{QStringLiteral("MainScreen")});
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
  }

  void consentTextsAreShownAsWritten() {
    start();
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(consentVisible(), kWaitMs);
    QStringList texts;
    // A std::function, because the lambda has to call itself to walk the item tree.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* it) {
      // Matched by prefix, since a type extended in QML can carry a suffix after the C++ class
      // name.
      if (QByteArray(it->metaObject()->className()).startsWith("QQuickText"))
        texts << it->property("text").toString();
      for (auto* child : it->childItems()) collect(child);
    };
    collect(consent()->property("contentItem").value<QQuickItem*>());
    // Not translated, even in Chinese.
    for (const char* expected :
         {"We value your privacy", "Velmora VPN may collect limited data such as:",
          "Connection duration and selected server location", "App crash logs and error reports",
          "Signing up allows you to access your subscription on multiple devices",
          "We do not log your browsing activity or personal identity. This data is used only to "
          "maintain and "
          "improve the service.",
          "By tapping 'Agree', you consent to the above data being collected and processed.",
          "Agree", "Disagree"}) {
      QVERIFY2(texts.contains(QString::fromUtf8(expected)), expected);
    }
  }

  void mainScreenBuildsTabsOnFirstVisitAndKeepsThem() {
    start([] { Pref::setIsIntro(); });
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    auto* mc = ControllerRegistry::instance().find<MainController>();
    QVERIFY(mc);
    // The controller must belong to the current screen's scope, so that it goes away with that
    // screen.
    QCOMPARE(ControllerRegistry::instance().scopeOf<MainController>(),
             Navigator::instance().currentScope());
    auto page = [this](int i) { return item(QStringLiteral("tabPage%1").arg(i)); };
    QVERIFY(page(0) && page(2));
    // A page's `item` stays null until its tab is first shown: tab 0 is built at start, tab 2 is
    // not.
    QVERIFY(page(0)->property("item").value<QObject*>());
    QVERIFY(!page(2)->property("item").value<QObject*>());

    // Taps reach the screen once the hand-over transition is over.
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("splashScreen")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("screenStack"))->property("busy").toBool(),
                             kWaitMs);
    auto* tab2 = item(QStringLiteral("tabItem2"));
    QVERIFY(tab2);
    // mapToScene turns a point 20 px inside the tab into the window coordinates mouseClick
    // expects.
    QTest::mouseClick(_root.window(), Qt::LeftButton, {},
                      tab2->mapToScene(QPointF(20, 20)).toPoint());
    QCOMPARE(mc->currentTab(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(page(2)->property("item").value<QObject*>(), kWaitMs);
    mc->changeTab(0);
    QVERIFY(page(2)->property("item").value<QObject*>());  // kept alive

    // A back request on a secondary tab shows the first tab.
    mc->changeTab(3);
    // Escape serves as the back request; from tab 3 it must lead to tab 0.
    QTest::keyClick(_root.window(), Qt::Key_Escape);
    QCOMPARE(mc->currentTab(), 0);
  }

  void tabLabelsAndTitleFollowTheLanguage() {
    start([] { Pref::setIsIntro(); });
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    QCOMPARE(windowTitle(), QStringLiteral("Velmora VPN"));
    auto* lc = ControllerRegistry::instance().find<LanguageController>();
    QVERIFY(lc);
    lc->changeLocale(QStringLiteral("zh"));
    // Checked without a wait: the title must change within changeLocale() itself.
    QCOMPARE(windowTitle(), QStringLiteral("韦尔摩VPN"));
    QVERIFY(item(QStringLiteral("tabPage3")));
    QCOMPARE(item(QStringLiteral("tabPage3"))->property("title").toString(),
             QStringLiteral("我的"));
  }

  void storedChineseStartsInChinese() {
    // The language is stored before the root starts, so the first title must already be Chinese
    // with no changeLocale() call.
    start([] {
      Pref::setIsIntro();
      Pref::setLan(QStringLiteral("zh"));
    });
    QCOMPARE(windowTitle(), QStringLiteral("韦尔摩VPN"));
  }

  void themeSwitchRebuildsVisitedPages() {
    start([] { Pref::setIsIntro(); });
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    QVERIFY(item(QStringLiteral("tabPage0")));
    // A QPointer turns null when its object is destroyed, which proves the page was rebuilt; a raw
    // address could be reused by the new page.
    QPointer<QObject> before = item(QStringLiteral("tabPage0"))->property("item").value<QObject*>();
    QVERIFY(before);
    AppTheme::instance().setDarkMode(true);
    QVERIFY(Pref::isDarkMode());
    QCOMPARE(_root.window()->color(), QColor(QStringLiteral("#101217")));
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), kWaitMs);
    QVERIFY(item(QStringLiteral("tabPage0"))->property("item").value<QObject*>());
  }

  void errorsShowInTheMessageBar() {
    start([] { Pref::setIsIntro(); });
    // The clock has not been advanced, so the splash is still current: the bar must work without
    // the main screen.
    MyDialogs::error(QStringLiteral("core exited"));
    auto* title = item(QStringLiteral("messageTitle"));
    auto* text = item(QStringLiteral("messageText"));
    QVERIFY(title && text);
    QCOMPARE(title->property("text").toString(), QStringLiteral("Error"));
    QCOMPARE(text->property("text").toString(), QStringLiteral("core exited"));
    QVERIFY(item(QStringLiteral("messageBar")));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("messageBar"))->isVisible(), kWaitMs);
  }

  void signInFlowReplacesTheStackAndDisposesTheMainScreensControllers() {
    start([] { Pref::setIsIntro(); });
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    QPointer<MainController> old = ControllerRegistry::instance().find<MainController>();
    QVERIFY(old);
    Navigator::instance().replaceAll(QStringLiteral("SplashScreen"));
    // The registry must forget the controller at once, while the object itself may be deleted a
    // little later, so `old` is polled.
    QVERIFY(!ControllerRegistry::instance().find<MainController>());
    QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), kWaitMs);
    // The new splash needs its own full 1500 ms, counted from replaceAll().
    clock().advance(1500);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("mainScreen")), kWaitMs);
    auto* fresh = ControllerRegistry::instance().find<MainController>();
    QVERIFY(fresh);
    QCOMPARE(fresh->currentTab(), 0);
  }
};

// These tests open windows and send mouse and key events, so they need a GUI application object.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
