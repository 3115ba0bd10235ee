// The account screens and the Me tab on the real QML root, offscreen,
// against the reference backend (its outbox gives the recovery codes), with
// the manual clock driving the splash and the resend countdown. Presses go
// through each control's accessible press action, so keyboard-less screen
// reader use is covered too; texts are typed as key presses.
#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "app/account/auth_controller.h"
#include "app/account/mine_controller.h"
#include "app/account/outside_actions.h"
#include "app/base/app_clock.h"
#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/home/main_controller.h"
#include "app/shell/app_theme.h"
#include "app/shell/controller_registry.h"
#include "app/shell/language_controller.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/qml_root.h"

namespace {

// Upper limit of the polling waits, not a delay: a QTRY check goes on as soon as its condition
// holds.
constexpr int kWaitMs = 15000;

// Records what the app asks of the desktop.
struct RecordingActions : OutsideActions {
  QStringList opened;
  QStringList shared;
  bool openUrl(const QUrl& url) override {
    // Fully encoded, so a comparison sees the escapes as they would leave the app, such as %20 for
    // a blank in a mail subject.
    opened << url.toString(QUrl::FullyEncoded);
    return true;
  }
  ShareOutcome share(const QString& text) override {
    shared << text;
    // Copied, rather than some other outcome, is what makes the app show the message that the text
    // is on the clipboard; the outside-actions test looks for that message.
    return ShareOutcome::Copied;
  }
};

// Serves as the backend's seed and as the stored settings, so the load at start brings no other
// values. The contact tests rely on the mix: two channels are filled and two are empty, and an
// empty one must get no entry in the sheet.
QJsonObject settings() {
  return {{"name", "Velmora"},
          {"share", "Try Velmora & friends"},
          {"terms_condition", "https://terms.velmora.test/tc"},
          {"customer_service_url", ""},
          {"whatsapp", ""},
          {"telegram", "https://t.me/velmora_test"},
          {"email1", "help@velmora.test"}};
}

}  // namespace

// One backend process serves the whole run, while the store, the QML root and the clock mode are
// set up again for each test or data row. Accounts and passwords changed on the backend therefore
// outlive a test, so the tests that sign in or register each use an account of their own, and
// request counts are compared with an earlier count, not with fixed numbers.
class AccountsScreensTest : public QObject {
  Q_OBJECT

 private:
  BackendProcess _backend;
  QmlRoot _root;
  QStringList _bars;  // "title|text" of every message bar
  // Handed to the root on each start and emptied in init(), so the lists hold just what the
  // current test caused.
  std::shared_ptr<RecordingActions> _actions = std::make_shared<RecordingActions>();

  AppClock& clock() { return AppClock::instance(); }

  // A fresh store (with `setup`), the root, and the main screen.
  void start(const std::function<void()>& setup = {}) {
    // Taken before the root starts, because the backend's count runs on through all tests: if
    // earlier ones left it at 4, the wait below ends at 5.
    const int settingsLoads = _backend.count(QStringLiteral("GET /api/setting-data"));
    // Set before the root starts, so no timer of the app's clock begins on real time. From here
    // the splash and the resend countdown move only through advance().
    clock().setManual(true);
    _root.parts.outside = _actions;
    QVERIFY(_root.start({}, {}, [&] {
      // The settings go in first, so `setup` can replace them or add to them.
      Pref::setSettingsData(settings());
      if (setup) setup();
    }));
    // The main screen loads the settings once; let that land before a test
    // changes them.
    QTRY_VERIFY2_WITH_TIMEOUT(
        _backend.count(QStringLiteral("GET /api/setting-data")) > settingsLoads,
        qPrintable(QStringLiteral("the backend's last requests:\n") + _backend.recentLog()),
        2 * kWaitMs);
    // The count rises when the request reaches the backend, which is before the app has dealt with
    // the reply. Waiting for the loader to finish keeps that reply from overwriting what the test
    // stores next.
    QTRY_VERIFY_WITH_TIMEOUT(!ControllerRegistry::instance().find<APIs>()->loading(), kWaitMs);
  }

  QQuickItem* item(const QString& name) { return _root.item(name); }
  void waitForScreen(const QString& name) {
    QVERIFY2(_root.waitForScreen(name, kWaitMs), qPrintable(name));
  }
  QString text(const QString& name) { return _root.text(name); }
  // The control's accessible press action, as a screen reader would use it.
  void press(const QString& name) {
    QVERIFY2(_root.press(name, kWaitMs),
             qPrintable(name + " is not shown or has no accessible press action"));
  }
  // Types into the field of that name as key presses (replacing its text).
  void type(const QString& field, const QString& value) {
    auto* it = item(field);
    QVERIFY2(it, qPrintable(field));
    // Called by name because the method belongs to the QML item and has no C++ declaration to
    // call.
    QMetaObject::invokeMethod(it, "focusInput");
    QTest::keyClick(_root.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(_root.window(), Qt::Key_Backspace);
    // Each character is sent as its Latin-1 key, so `value` must stay within Latin-1; the values
    // typed in these tests are plain ASCII.
    for (const QChar c : value) QTest::keyClick(_root.window(), c.toLatin1());
    // Also catches keys that went to another item because the focus did not move.
    QCOMPARE(it->property("text").toString(), value);
  }
  // Field names whose error text shows, among `fields`.
  QStringList errors(const QStringList& fields) {
    QStringList out;
    for (const auto& f : fields) {
      auto* it = item(f);
      // A name without an item is passed over, and the result keeps the order of `fields`;
      // expected lists must use that same order to compare equal.
      if (it && it->property("showError").toBool()) out << f;
    }
    return out;
  }
  void openMeTab() {
    auto* mc = ControllerRegistry::instance().find<MainController>();
    QVERIFY(mc);
    // Switches through the controller, not by a press on the tab bar, so tests of the Me tab do
    // not depend on the bar.
    mc->changeTab(MainController::Me);
    waitForScreen(QStringLiteral("mineScreen"));
  }
  AuthController* auth() { return ControllerRegistry::instance().find<AuthController>(); }
  // A controller that is gone counts as idle, since a successful sign-in or sign-up replaces the
  // screen that used it.
  void waitIdle() { QTRY_VERIFY_WITH_TIMEOUT(auth() == nullptr || !auth()->loading(), kWaitMs); }

 private slots:
  void initTestCase() {
    if (!BackendProcess::available())
      QSKIP("the reference backend is not built (VELMORA_BUILD_TOOLS=OFF)");
    QVERIFY(_backend.start(BackendProcess::seed({}, settings())));
    // Connected once for the run, as the dialogs object is a singleton. The kind of message is
    // dropped here; a test that needs it connects a slot of its own.
    connect(&MyDialogs::instance(), &MyDialogs::messageRequested, this,
            [this](const QString&, const QString& title, const QString& message) {
              _bars << title + "|" + message;
            });
  }

  // Qt Test calls this before every data row too, so rows do not see each other's messages or
  // opened addresses.
  void init() {
    Config::setHostOverride(_backend.base());
    _bars.clear();
    _actions->opened.clear();
    _actions->shared.clear();
  }

  void cleanup() {
    // Any warning the root collected fails the test, even when its own checks passed. The clock
    // goes back to real time before the check, because a failing QVERIFY2 returns at once and
    // would leave it manual.
    const QStringList warnings = _root.stop();
    clock().setManual(false);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  void usageFigures_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("data");
    QTest::newRow("nothing yet") << "en" << 0LL << 0LL << "0 min"
                                 << "0 B";
    // The last values below each step: 59 s is still no full minute, and 1023 bytes are shown
    // without a unit change.
    QTest::newRow("59 s, 1023 B") << "en" << 59LL << 1023LL << "0 min"
                                  << "1023 B";
    // 3660 s is 3600 + 60, so one hour and one minute; 1024 bytes is the first value shown in KB,
    // with one decimal.
    QTest::newRow("1h 1m, 1 KB") << "en" << 3660LL << 1024LL << "1h 1m"
                                 << "1.0 KB";
    // 1572864 is 1.5 times 1048576. The time takes the units of the language, while the data units
    // stay the same.
    QTest::newRow("chinese") << "zh" << 3660LL << 1572864LL << "1小时1分"
                             << "1.5 MB";
    // Neither figure moves on to a larger unit: 360000 / 3600 gives 100 hours, not days, and 2048
    // shifted by 40 bits stays 2048 TB.
    QTest::newRow("beyond TB") << "en" << 360000LL << (2048LL << 40) << "100h 0m"
                               << "2048.0 TB";
  }
  void usageFigures() {
    QFETCH(QString, lang);
    QFETCH(qint64, seconds);
    QFETCH(qint64, bytes);
    QFETCH(QString, time);
    QFETCH(QString, data);
    start([&] {
      Pref::setLan(lang);
      Pref::setTotalConnectionTime(seconds);
      Pref::setTotalDataUsage(bytes);
    });
    openMeTab();
    QCOMPARE(text("statTime"), time);
    QCOMPARE(text("statData"), data);
    // No server is stored yet in this fresh store, so the placeholder shows.
    QCOMPARE(text("statServer"), QStringLiteral("--"));
    // A usage report or another server shows at once.
    Pref::setTotalDataUsage(999);
    // Both labels are compared right after the writes with no wait between, so they must follow
    // the store's change signal directly. The country code is stored in lower case and shown in
    // upper case.
    Pref::setVpnData({{"country_code", "jp"}});
    QCOMPARE(text("statData"), QStringLiteral("999 B"));
    QCOMPARE(text("statServer"), QStringLiteral("JP"));
  }

  // Each row fills some fields of a form, presses its main button (or the
  // send-code button) and expects the field errors, a bottom message and
  // whether the backend was asked.
  void formValidation_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("expectedErrors");
    QTest::addColumn<QString>("bottomMessage");
    QTest::addColumn<QString>("request");  // the backend call made, or ""
    const QStringList signIn{"emailField", "passwordField"};
    const QStringList four{"nameField", "emailField", "passwordField", "confirmationField"};
    const QStringList forgot{"emailField", "otpField", "passwordField", "confirmationField"};
    QTest::newRow("sign in, all empty")
        << "SignInScreen" << signIn << QStringList{"", ""} << "signInButton" << signIn << ""
        << "";
    // Sign-in tests for emptiness without trimming: one blank passes the form, and the refusal is
    // left to the backend. The empty message column makes no claim about the reply, see the check
    // in the test body.
    QTest::newRow("sign in, a blank e-mail is not empty")
        << "SignInScreen" << signIn << QStringList{" ", "secret"} << "signInButton" << QStringList{}
        << ""
        << "POST /api/login";
    // An empty field ends the validation before the two passwords are compared, so "" against "x"
    // gives a field error and no message about a mismatch.
    QTest::newRow("sign up, password missing")
        << "SignUpScreen" << four << QStringList{"N", "n@velmora.test", "", "x"} << "registerButton"
        << QStringList{"passwordField"} << ""
        << "";
    // Sign-up compares the passwords as typed, so the trailing blank makes them differ and nothing
    // is sent.
    QTest::newRow("sign up, passwords differ by a blank")
        << "SignUpScreen" << four << QStringList{"N", "n@velmora.test", "secret1", "secret1 "}
        << "registerButton" << QStringList{} << "Register|The two passwords do not match"
        << "";
    // Recovery trims before comparing, unlike sign-up: the same pair counts as equal here and the
    // request goes out. The message is then the backend's answer to the wrong code.
    QTest::newRow("recovery, same pair passes trimmed")
        << "ForgotPasswordScreen" << forgot
        << QStringList{"demo@velmora.test", "000000", "secret1", "secret1 "} << "resetButton"
        << QStringList{} << "Forgot Password Failed|Invalid or expired OTP"
        << "POST /api/forget-password-update";
    QTest::newRow("recovery, passwords differ")
        << "ForgotPasswordScreen" << forgot
        << QStringList{"demo@velmora.test", "1", "secret1", "secret2"} << "resetButton"
        << QStringList{} << "Reset Password|The two passwords do not match"
        << "";
    QTest::newRow("recovery, all empty")
        << "ForgotPasswordScreen" << forgot << QStringList{"", "", "", ""} << "resetButton"
        << forgot << ""
        << "";
    // Two blanks are trimmed to nothing here, so the user is asked for an e-mail in a message. No
    // field is marked, as sending a code does not run the form's own validation.
    QTest::newRow("send code, blank e-mail")
        << "ForgotPasswordScreen" << forgot << QStringList{"  ", "", "", ""} << "sendCodeButton"
        << QStringList{} << "Reset Password|enter your valid email"
        << "";
    // The form wants both passwords even when just the name changes, so both are marked and
    // nothing is sent.
    QTest::newRow("profile, name alone")
        << "ProfileUpdateScreen" << four << QStringList{"New name", "a@b.c", "", ""}
        << "updateButton" << QStringList{"passwordField", "confirmationField"} << ""
        << "";
  }
  void formValidation() {
    QFETCH(QString, screen);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, values);
    QFETCH(QString, button);
    QFETCH(QStringList, expectedErrors);
    QFETCH(QString, bottomMessage);
    QFETCH(QString, request);
    start();
    QList<QPair<QString, QString>> bottom;
    // Ends the connection when this function returns. It is declared after `bottom`, so it is
    // destroyed first and the lambda cannot outlive the list it refers to.
    QObject ctx;
    connect(&MyDialogs::instance(), &MyDialogs::messageRequested, &ctx,
            [&](const QString& kind, const QString& title, const QString& message) {
              if (kind == QLatin1String("bottom")) bottom << qMakePair(title, message);
            });
    Navigator::instance().push(screen);
    waitForScreen(button == "updateButton" ? QStringLiteral("profileUpdateScreen") : QString());
    // The button is the sign of readiness that works for each of the screens in the table.
    QTRY_VERIFY_WITH_TIMEOUT(item(button), kWaitMs);
    for (int i = 0; i < fields.size(); ++i) {
      // Fields with an empty value stay untouched, so an error on them can come only from pressing
      // the button.
      if (!values[i].isEmpty()) type(fields[i], values[i]);
    }
    // The profile form does not validate while typing; the others do only
    // for fields that were edited.
    QCOMPARE(errors(fields), QStringList());
    // Read before the press, since earlier rows and tests may have sent the same call.
    const int before = request.isEmpty() ? 0 : _backend.count(request);
    press(button);
    // Compared without waiting: the form must mark its fields within the press itself.
    QCOMPARE(errors(fields), expectedErrors);
    // Lets a request that was sent finish, so that its message has arrived before the checks
    // below.
    waitIdle();
    if (!bottomMessage.isEmpty()) {
      QTRY_VERIFY_WITH_TIMEOUT(!bottom.isEmpty(), kWaitMs);
      QCOMPARE(bottom.first().first + "|" + bottom.first().second, bottomMessage);
    } else {
      // With no message expected, one may still appear if the row sends a request, because that is
      // the backend's reply. In the rows without a request the list must be empty.
      QVERIFY(bottom.isEmpty() || !request.isEmpty());
    }
    for (const char* call :
         {"POST /api/login", "POST /api/register", "POST /api/forget-password-update",
          "POST /api/forget-password-get-otp", "POST /api/profile-update"}) {
      // At most one entry matches the row's request. Its count must reach exactly one more than
      // before, so a press that sent the call twice would leave the count too high.
      if (QLatin1String(call) == request) {
        QTRY_COMPARE_WITH_TIMEOUT(_backend.count(request), before + 1, kWaitMs);
      }
    }
    // Without an expected request nothing may be under way after the press.
    if (request.isEmpty()) QVERIFY(!auth() || !auth()->loading());
  }

  void editingAFieldEmptyShowsItsErrorAtOnce() {
    start();
    Navigator::instance().push(QStringLiteral("SignInScreen"));
    waitForScreen(QStringLiteral("signInScreen"));
    type(QStringLiteral("emailField"), QStringLiteral("a"));
    // One character makes the field edited but not empty, and the other field was never touched,
    // so neither shows an error.
    QCOMPARE(errors({"emailField", "passwordField"}), QStringList());
    QTest::keyClick(_root.window(), Qt::Key_Backspace);
    // Only the edited field is marked; the untouched password field stays without an error
    // although it is empty too.
    QCOMPARE(errors({"emailField", "passwordField"}), QStringList{"emailField"});
    // Qt names no password field; a reader hears its hint as the description.
    QMetaObject::invokeMethod(item(QStringLiteral("passwordField")), "focusInput");
    // Asks the item that really has the focus, since that is the one a screen reader announces.
    QAccessibleInterface* reader =
        QAccessible::queryAccessibleInterface(_root.window()->activeFocusItem());
    QVERIFY(reader && reader->state().passwordEdit);
    QCOMPARE(reader->text(QAccessible::Description), QStringLiteral("Password"));
    // The password eye flips what the field shows.
    QVERIFY(item(QStringLiteral("passwordField"))->property("obscure").toBool());
    press(QStringLiteral("passwordToggle"));
    QVERIFY(!item(QStringLiteral("passwordField"))->property("obscure").toBool());
  }

  // Tab through a page in a short window: every control that takes the
  // focus inside a scrolling page is scrolled into view.
  void keyboardFocusStaysInView_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("last");  // a control at the end of the page
    QTest::newRow("sign-up form") << "SignUpScreen"
                                  << "loginLink";
    QTest::newRow("profile form") << "ProfileUpdateScreen"
                                  << "updateButton";
    QTest::newRow("me tab") << ""
                            << "contactEntry";
  }
  void keyboardFocusStaysInView() {
    QFETCH(QString, screen);
    QFETCH(QString, last);
    start();
    // Too low for the pages to fit, so reaching the last control requires scrolling.
    _root.window()->resize(420, 380);
    if (screen.isEmpty()) {
      openMeTab();
    } else {
      Navigator::instance().push(screen);
      waitForScreen(screen == "SignUpScreen" ? QStringLiteral("signUpScreen")
                                             : QStringLiteral("profileUpdateScreen"));
    }
    QStringList reached;
    // The limit of 30 presses ends the loop if the focus goes round without meeting `last`; the
    // check after the loop then lists what was reached.
    for (int i = 0; i < 30 && !reached.contains(last); ++i) {
      QTest::keyClick(_root.window(), Qt::Key_Tab);
      QQuickItem* focused = _root.window()->activeFocusItem();
      QVERIFY(focused);
      // Climbs to the nearest scrolling ancestor. The class is matched by name because Qt keeps
      // QQuickFlickable in its private headers.
      QQuickItem* page = focused->parentItem();
      while (page && !page->inherits("QQuickFlickable")) page = page->parentItem();
      if (!page) continue;  // bars and tabs outside the page
      const auto inView = [&] {
        // Mapped to the flickable itself and not to its moving content, so 0 to height() is the
        // visible part. Half a pixel is allowed for rounding: in a page 300 high a bottom edge at
        // 300.4 passes and one at 301 does not.
        const QRectF r =
            focused->mapRectToItem(page, QRectF(0, 0, focused->width(), focused->height()));
        return r.top() >= -0.5 && r.bottom() <= page->height() + 0.5;
      };
      QTRY_VERIFY2_WITH_TIMEOUT(inView(), qPrintable(focused->objectName()), kWaitMs);
      // The focus may sit on an unnamed inner item, so the nearest ancestor with a name is
      // recorded, and that is what `last` is compared with.
      for (QQuickItem* p = focused; p; p = p->parentItem())
        if (!p->objectName().isEmpty()) {
          reached << p->objectName();
          break;
        }
    }
    QVERIFY2(reached.contains(last), qPrintable(reached.join(',')));
  }

  void signUpSignOutAndSignInThroughTheScreens() {
    // Two values that sign-out must keep, the language and the mode, and two that it must forget,
    // the usage and the region.
    start([] {
      Pref::setLan(QStringLiteral("en"));
      Pref::setVpnMode(QStringLiteral("china"));
      Pref::setTotalDataUsage(5);
      Pref::setPsiphonRegion(QStringLiteral("JP"));
    });
    openMeTab();
    QCOMPARE(text("profileName"), QStringLiteral("Not signed in"));
    press(QStringLiteral("profileCard"));
    waitForScreen(QStringLiteral("signInScreen"));
    press(QStringLiteral("registerLink"));
    waitForScreen(QStringLiteral("signUpScreen"));
    type(QStringLiteral("nameField"), QStringLiteral("Ada"));
    // The blanks around the address are deliberate: the stored user is later compared with the
    // trimmed form.
    type(QStringLiteral("emailField"), QStringLiteral(" ada@velmora.test "));
    type(QStringLiteral("passwordField"), QStringLiteral("secret1"));
    type(QStringLiteral("confirmationField"), QStringLiteral("secret1"));
    press(QStringLiteral("registerButton"));
    // A new main screen, signed in.
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().screens(),
                              QStringList{QStringLiteral("MainScreen")}, kWaitMs);
    QVERIFY(Pref::isLoggedIn());
    QCOMPARE(Pref::userModel<UserModel>().emailText(), QStringLiteral("ada@velmora.test"));
    waitForScreen(QStringLiteral("mainScreen"));
    openMeTab();
    QCOMPARE(text("profileName"), QStringLiteral("Ada"));
    QCOMPARE(text("profileLine"), QStringLiteral("ada@velmora.test"));

    // Sign-out asks first; "no" changes nothing.
    press(QStringLiteral("logoutEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("alertCancel")), kWaitMs);
    QCOMPARE(text("alertTitle"), QStringLiteral("Confirm Exit"));
    press(QStringLiteral("alertCancel"));
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("alertCancel")), kWaitMs);
    QVERIFY(Pref::isLoggedIn());
    // Becomes null when the controller is destroyed, which shows that sign-out built a new main
    // screen and did not reuse the old one.
    QPointer<MainController> oldTabs = ControllerRegistry::instance().find<MainController>();
    // The connection lives for the run: signing out or in leaves it alone.
    QPointer<HomeController> connection = ControllerRegistry::instance().get<HomeController>();
    QVERIFY(connection);
    press(QStringLiteral("logoutEntry"));
    press(QStringLiteral("alertConfirm"));
    // Exactly what the store's sign-out clears: only language, theme and mode stay.
    QStringList kept = Pref::box()->keys();
    kept.sort();
    // The theme is missing from the list only because this test never stored one.
    QCOMPARE(kept, (QStringList{QStringLiteral("lan"), QStringLiteral("vpnMode")}));
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QVERIFY(Pref::token().isEmpty());
    QCOMPARE(Navigator::instance().screens(), QStringList{QStringLiteral("MainScreen")});
    QTRY_VERIFY_WITH_TIMEOUT(oldTabs.isNull(), kWaitMs);
    auto* tabs = ControllerRegistry::instance().find<MainController>();
    QVERIFY(tabs);
    // The new controller starts on the first tab, although sign-out was pressed on the Me tab.
    QCOMPARE(tabs->currentTab(), 0);
    waitForScreen(QStringLiteral("mainScreen"));

    // A wrong password, in English and then in Chinese.
    openMeTab();
    press(QStringLiteral("accountEntry"));
    waitForScreen(QStringLiteral("signInScreen"));
    type(QStringLiteral("emailField"), QStringLiteral("ada@velmora.test"));
    type(QStringLiteral("passwordField"), QStringLiteral("wrong-one"));
    press(QStringLiteral("signInButton"));
    QTRY_VERIFY_WITH_TIMEOUT(
        _bars.contains(QStringLiteral("Sign in failed|Incorrect email or password")), kWaitMs);
    // A refused sign-in stays on the form and keeps the typed address, so the user can correct the
    // password alone.
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SignInScreen"));
    QCOMPARE(item(QStringLiteral("emailField"))->property("text").toString(),
             QStringLiteral("ada@velmora.test"));
    ControllerRegistry::instance().find<LanguageController>()->changeLocale(QStringLiteral("zh"));
    // The first request must be over before the button is pressed again.
    waitIdle();
    // Nothing is typed again: the form survives the change of language with its inputs, and the
    // same wrong password now gives the Chinese message.
    press(QStringLiteral("signInButton"));
    QTRY_VERIFY_WITH_TIMEOUT(_bars.contains(QStringLiteral("登录失败|邮箱或密码错误")), kWaitMs);

    // The right one: the splash again, then the main screen, signed in.
    type(QStringLiteral("passwordField"), QStringLiteral("secret1"));
    press(QStringLiteral("signInButton"));
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"),
                              kWaitMs);
    QVERIFY(Pref::isLoggedIn());
    // The reference backend's tokens are 64 characters long; sign-in must have stored one again
    // after sign-out emptied it.
    QCOMPARE(Pref::token().size(), 64);
    // Sign-out forgot the consent, but the new main screen's settings load
    // counts as consent dealt with: the splash goes on without asking.
    QVERIFY(Pref::isIntro());
    waitForScreen(QStringLiteral("splashScreen"));
    // The splash is timed by the manual clock and stays until it is moved on here.
    clock().advance(1500);
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"),
                              kWaitMs);
    // The same object as before sign-out, so neither signing out nor signing in replaced the
    // connection.
    QCOMPARE(ControllerRegistry::instance().find<HomeController>(), connection.data());
  }

  void recoveryWithTheCodeFromTheOutbox() {
    start();
    Navigator::instance().push(QStringLiteral("SignInScreen"));
    waitForScreen(QStringLiteral("signInScreen"));
    press(QStringLiteral("forgotLink"));
    waitForScreen(QStringLiteral("forgotPasswordScreen"));
    type(QStringLiteral("emailField"), QStringLiteral("demo@velmora.test"));
    press(QStringLiteral("sendCodeButton"));
    QTRY_VERIFY_WITH_TIMEOUT(auth()->codeSent(), kWaitMs);
    QVERIFY(_bars.contains(QStringLiteral("Success|OTP sent successfully")));
    QCOMPARE(text("sendCodeLabel"), QStringLiteral("60s"));
    clock().advance(1000);
    QCOMPARE(text("sendCodeLabel"), QStringLiteral("59s"));

    // Closed and opened again, the countdown runs on and a press sends nothing.
    press(QStringLiteral("backToLoginLink"));
    waitForScreen(QStringLiteral("signInScreen"));
    // This second passes while the recovery screen is closed: 60 - 1 - 1 leaves 58, so the
    // countdown cannot belong to the screen.
    clock().advance(1000);
    press(QStringLiteral("forgotLink"));
    waitForScreen(QStringLiteral("forgotPasswordScreen"));
    QCOMPARE(text("sendCodeLabel"), QStringLiteral("58s"));
    const int sent = _backend.count(QStringLiteral("POST /api/forget-password-get-otp"));
    type(QStringLiteral("emailField"), QStringLiteral("demo@velmora.test"));
    press(QStringLiteral("sendCodeButton"));
    // Gives a request, had one been sent, time to finish before the counts are compared.
    waitIdle();
    QCOMPARE(_backend.count(QStringLiteral("POST /api/forget-password-get-otp")), sent);

    // A wrong code keeps the screen and the inputs.
    type(QStringLiteral("otpField"), QStringLiteral("000000"));
    type(QStringLiteral("passwordField"), QStringLiteral("renewed1"));
    type(QStringLiteral("confirmationField"), QStringLiteral("renewed1"));
    press(QStringLiteral("resetButton"));
    // A refused code gives two messages, this general one and the backend's own reason checked
    // next.
    QTRY_VERIFY_WITH_TIMEOUT(_bars.contains(QStringLiteral("Error|Failed to reset password")),
                             kWaitMs);
    QVERIFY(_bars.contains(QStringLiteral("Forgot Password Failed|Invalid or expired OTP")));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("ForgotPasswordScreen"));
    QCOMPARE(item(QStringLiteral("otpField"))->property("text").toString(),
             QStringLiteral("000000"));

    // The code from the outbox resets it and goes back to sign-in.
    type(QStringLiteral("otpField"), _backend.lastOtp());
    press(QStringLiteral("resetButton"));
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("SignInScreen"),
                              kWaitMs);
    QVERIFY(_bars.contains(QStringLiteral("Success|Password reset successfully")));

    // 61 ticks after sending, the button offers a new code.
    clock().advance(58000);
    QCOMPARE(auth()->countdown(), 0);
    QVERIFY(auth()->codeSent());
    clock().advance(1000);
    QVERIFY(!auth()->codeSent());
    press(QStringLiteral("forgotLink"));
    waitForScreen(QStringLiteral("forgotPasswordScreen"));
    QCOMPARE(text("sendCodeLabel"), QStringLiteral("Send code"));

    // The new password signs in.
    Navigator::instance().pop();
    waitForScreen(QStringLiteral("signInScreen"));
    // This sign-in starts from the form opened at the beginning, so the address is typed afresh.
    // The splash appears only when the backend accepts the new password.
    type(QStringLiteral("emailField"), QStringLiteral("demo@velmora.test"));
    type(QStringLiteral("passwordField"), QStringLiteral("renewed1"));
    press(QStringLiteral("signInButton"));
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"),
                              kWaitMs);
  }

  void accountScreenAndProfileUpdate() {
    start();
    {
      // Registers without the form, which the sign-up test already covers. The controller must
      // live until its request is answered, so the block ends only after `finished` has arrived.
      AuthController signUp;
      QSignalSpy done(&signUp, &AuthController::finished);
      signUp.registerUser(QStringLiteral("Grace"), QStringLiteral("grace@velmora.test"),
                          QStringLiteral("secret1"), QStringLiteral("secret1"));
      QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, kWaitMs);
    }
    QVERIFY(Pref::isLoggedIn());
    waitForScreen(QStringLiteral("mainScreen"));
    openMeTab();
    QCOMPARE(text("profileName"), QStringLiteral("Grace"));
    press(QStringLiteral("accountEntry"));
    waitForScreen(QStringLiteral("accountScreen"));
    QCOMPARE(text("accountName"), QStringLiteral("Grace"));
    QCOMPARE(text("accountEmail"), QStringLiteral("grace@velmora.test"));
    QCOMPARE(text("userIdRow"), Pref::userModel<UserModel>().id);
    // The expected text comes from the controller and is not written out, so the row is checked
    // for showing that line whatever it holds.
    QCOMPARE(text("devicesRow"), MineController(_actions).deviceLine());

    press(QStringLiteral("profileUpdateButton"));
    waitForScreen(QStringLiteral("profileUpdateScreen"));
    // The form opens filled with the stored name and address, so only what changes has to be
    // typed.
    QCOMPARE(item(QStringLiteral("nameField"))->property("text").toString(),
             QStringLiteral("Grace"));
    QCOMPARE(item(QStringLiteral("emailField"))->property("text").toString(),
             QStringLiteral("grace@velmora.test"));
    type(QStringLiteral("nameField"), QStringLiteral("Grace Renamed"));
    // Needed even for a new name, as the form refuses empty passwords.
    type(QStringLiteral("passwordField"), QStringLiteral("secret2"));
    type(QStringLiteral("confirmationField"), QStringLiteral("secret2"));
    press(QStringLiteral("updateButton"));
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(),
                              QStringLiteral("AccountScreen"), kWaitMs);
    QVERIFY(_bars.contains(QStringLiteral("Success|Profile Updated Successfully")));
    // Waited for, because the account screen may come back before its labels have taken the new
    // user.
    QTRY_COMPARE_WITH_TIMEOUT(text("accountName"), QStringLiteral("Grace Renamed"), kWaitMs);

    // Sign-out from the account screen starts over too.
    press(QStringLiteral("accountLogoutButton"));
    press(QStringLiteral("alertConfirm"));
    QCOMPARE(Navigator::instance().screens(), QStringList{QStringLiteral("MainScreen")});
    QVERIFY(!Pref::isLoggedIn());
  }

  void languageAndAppearanceDialogs() {
    start();
    openMeTab();
    press(QStringLiteral("languageEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("choice1")), kWaitMs);
    QCOMPARE(text("choiceTitle"), QStringLiteral("Language"));
    press(QStringLiteral("choice1"));
    // The choice takes effect within the press: the stored language and the window title are
    // compared without a wait, while the page's own title may follow later.
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QCOMPARE(_root.window()->title(), QStringLiteral("韦尔摩VPN"));
    QTRY_COMPARE_WITH_TIMEOUT(text("mineTitle"), QStringLiteral("我的"), kWaitMs);

    // The appearance already in use only closes the dialog.
    press(QStringLiteral("themeEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("choice0")), kWaitMs);
    // Watches from before the press, so choosing the appearance already in use must raise no
    // signal at all.
    QSignalSpy switched(&AppTheme::instance(), &AppTheme::darkModeChanged);
    press(QStringLiteral("choice0"));
    QCOMPARE(switched.count(), 0);
    // The dialog has to be gone before it is opened again, or the next wait could find an entry of
    // the old one.
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("choice0")), kWaitMs);
    press(QStringLiteral("themeEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("choice1")), kWaitMs);
    press(QStringLiteral("choice1"));
    QVERIFY(Pref::isDarkMode());
    QCOMPARE(switched.count(), 1);
    // The switch must leave the user on the Me tab and not go back to the first one.
    waitForScreen(QStringLiteral("mineScreen"));
    // The theme is a singleton that outlives this test, so it is set back to light for the next
    // one.
    AppTheme::instance().setDarkMode(false);
  }

  void outsideActionsGetTheSettingsAddresses() {
    start();
    openMeTab();
    press(QStringLiteral("shareAction"));
    // The "&" in the text must arrive as it is, neither escaped nor taken as a shortcut mark.
    QCOMPARE(_actions->shared, QStringList{QStringLiteral("Try Velmora & friends")});
    QVERIFY(_bars.contains(
        QStringLiteral("Share|The text is copied; paste it wherever you want to share it")));
    press(QStringLiteral("termsEntry"));
    press(QStringLiteral("contactEntry"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("contact_mail")), kWaitMs);
    // The entry for the empty channel is left out, not shown disabled.
    QVERIFY(!item(QStringLiteral("contact_whatsapp")));
    press(QStringLiteral("contact_telegram"));
    // Choosing a channel closes the sheet, so it has to be opened again for the second one.
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("contact_telegram")), kWaitMs);
    press(QStringLiteral("contactEntry"));
    press(QStringLiteral("contact_mail"));
    // In the order of the presses: the terms, the chat channel, then the mail with its subject
    // encoded and an empty body.
    QCOMPARE(
        _actions->opened,
        (QStringList{QStringLiteral("https://terms.velmora.test/tc"),
                     QStringLiteral("https://t.me/velmora_test"),
                     QStringLiteral("mailto:help@velmora.test?subject=Velmora%20Support&body=")}));

    // With none of the three channels set the sheet is empty.
    Pref::setSettingsData({{"customer_service_url", ""}});
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("contactSheet")), kWaitMs);
    press(QStringLiteral("contactEntry"));
    // The sheet must still open; its column being there shows that the entries are missing because
    // none were made, and not because the sheet is closed.
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("sheetColumn")), kWaitMs);
    QVERIFY(!item(QStringLiteral("contact_mail")) && !item(QStringLiteral("contact_telegram")));
  }
};

// Supplies main() with the application object the window needs. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(AccountsScreensTest)
#include "accounts_screens_test.moc"
