// Accounts against the running reference backend: sign-in, registration,
// recovery with a one-time code, profile update and sign-out, with the
// messages in both languages and the resend countdown.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/account/auth_controller.h"
#include "app/account/auth_services.h"
#include "app/base/app_translations.h"
#include "app/base/config.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"

namespace {

// Runs AuthController's operations over HTTP and reads the outcome from the message bars, Pref and
// the navigation stack. init() gives each test a signed-out store, English and the same two
// screens, but the backend and its database last for the whole class. Qt Test runs the slots in
// the order they are declared, and later ones need what earlier ones did: registration() creates
// the account that profileUpdate() and signOutKeepsPreferences() sign in with, and
// recoveryWithCodeAndCountdown() changes the demo account's password.
constexpr int kWaitMs = 20000;

// Message bars shown during a test, as "title|text".
struct Bars {
  // The connection is bound to ctx, so it ends together with this object and the lambda's captured
  // pointer is not used afterwards. Create it before the operation whose bars are to be seen.
  Bars() {
    QObject::connect(&MyDialogs::instance(), &MyDialogs::messageRequested, &ctx,
                     [this](const QString&, const QString& title, const QString& text) {
                       // Title and text become one string, such as "Sign in failed|Incorrect email
                       // or password", so a single comparison checks both, and comparing the list
                       // also checks number and order.
                       shown << title + "|" + text;
                     });
  }
  QObject ctx;
  QStringList shown;
};

}  // namespace

class AuthTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _store;
  // Started once, so accounts and passwords changed by one test stay changed for the next.
  BackendProcess _backend;

  // Runs one controller operation to its end.
  template <class Fn>
  void run(AuthController& c, Fn&& fn) {
    // The spy exists before the operation starts, so one that finishes within the call is counted
    // as well.
    QSignalSpy done(&c, &AuthController::finished);
    fn();
    // The operation must be under way or already finished at this point. One that did nothing
    // fails here at once instead of after the full wait.
    QVERIFY(c.loading() || done.count() == 1);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, kWaitMs);
    QVERIFY(!c.loading());
  }

 private slots:
  void initTestCase() {
    if (!BackendProcess::available())
      QSKIP("the reference backend is not built (VELMORA_BUILD_TOOLS=OFF)");
    QVERIFY(Pref::initializeStore(_store.path()));
    QVERIFY(_backend.start(BackendProcess::seed()));
  }

  // Runs before each test and each data row. Clearing the box signs the user out, and the host and
  // language undo what an earlier row set. With FormScreen on top of MainScreen, the tests can
  // tell staying on the form, going back one screen and replacing the whole stack apart.
  void init() {
    Pref::box()->clear();
    Config::setHostOverride(_backend.base());
    AppTranslations::setCurrentLocale(QStringLiteral("en"));
    Navigator::instance().reset();
    Navigator::instance().push(QStringLiteral("MainScreen"));
    Navigator::instance().push(QStringLiteral("FormScreen"));
  }

  // The navigator is shared by the whole process, so its stack is emptied at the end.
  void cleanupTestCase() { Navigator::instance().reset(); }

  void apiMessage_data() {
    QTest::addColumn<QJsonValue>("raw");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");
    QTest::newRow("known, english") << QJsonValue("Invalid Email or Password") << "en"
                                    << "Incorrect email or password";
    QTest::newRow("known, chinese") << QJsonValue("Invalid Phone or Password") << "zh"
                                    << "邮箱或密码错误";
    // Each part is translated on its own, and the results are joined with a line break.
    QTest::newRow("list of two") << QJsonValue(QJsonArray{
                                        "The email has already been taken.",
                                        "The email field must be a valid email address."})
                                 << "en"
                                 << "This email is already registered\nenter your valid email";
    // A sentence without a translation loses only its outer spaces, even when the language is
    // Chinese.
    QTest::newRow("unknown sentence unchanged") << QJsonValue(" Try later. ") << "zh"
                                                << "Try later.";
    // The empty text and the null leave no blank lines; only the third part remains.
    QTest::newRow("empty parts dropped")
        << QJsonValue(QJsonArray{"", QJsonValue::Null, "User Not Found!"}) << "en"
        << "This account does not exist";
    // The fallback is used when the answer holds no text at all.
    QTest::newRow("nothing: fallback") << QJsonValue(QJsonValue::Null) << "en"
                                       << "FALLBACK";
    QTest::newRow("number as text") << QJsonValue(42) << "en"
                                    << "42";
  }
  void apiMessage() {
    QFETCH(QJsonValue, raw);
    QFETCH(QString, lang);
    QFETCH(QString, expected);
    AppTranslations::setCurrentLocale(lang);
    // The leading "::" is needed, because this slot has the same name as the free function and
    // would hide it.
    QCOMPARE(::apiMessage(raw, QStringLiteral("FALLBACK")), expected);
  }

  void signInRefusals_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("offline");
    QTest::addColumn<QString>("bar");
    QTest::newRow("wrong password, en")
        << "en"
        << "demo@velmora.test"
        << "nope" << false << "Sign in failed|Incorrect email or password";
    QTest::newRow("wrong password, zh") << "zh"
                                        << "demo@velmora.test"
                                        << "nope" << false << "登录失败|邮箱或密码错误";
    // The password is the right one; the account is refused because it is seeded with status 1.
    QTest::newRow("disabled account")
        << "en"
        << "off@velmora.test"
        << "demo-password" << false << "Sign in failed|Your account has been disabled.";
    QTest::newRow("network, en") << "en"
                                 << "demo@velmora.test"
                                 << "demo-password" << true
                                 << "Sign in failed|Network error, please try again later";
    QTest::newRow("network, zh") << "zh"
                                 << "demo@velmora.test"
                                 << "demo-password" << true << "登录失败|网络错误，请稍后再试";
  }
  void signInRefusals() {
    QFETCH(QString, lang);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, offline);
    QFETCH(QString, bar);
    AppTranslations::setCurrentLocale(lang);
    // Replaces the address set by init(), which puts the real one back before the next row.
    if (offline) Config::setHostOverride(QStringLiteral("http://127.0.0.1:1"));
    Bars bars;
    AuthController c;
    run(c, [&] { c.login(email, password); });
    // Exactly one bar is expected, so a second, more general message would fail the row.
    QCOMPARE(bars.shown, QStringList{bar});
    QVERIFY(!Pref::isLoggedIn());
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("FormScreen"));
    // A controller with nobody signed in has the user id "0".
    QCOMPARE(c.user().id, QStringLiteral("0"));
  }

  void signInStoresUserAndRestarts() {
    Bars bars;
    AuthController c;
    // Created after init() has pushed its screens, so it counts only the navigation caused by
    // signing in.
    QSignalSpy nav(&Navigator::instance(), &Navigator::navigated);
    run(c, [&] { c.login(QStringLiteral("demo@velmora.test"), QStringLiteral("demo-password")); });
    QVERIFY(bars.shown.isEmpty());
    QVERIFY(Pref::isLoggedIn());
    QCOMPARE(Pref::token().size(), 64);
    QCOMPARE(Pref::userModel<UserModel>().emailText(), QStringLiteral("demo@velmora.test"));
    // The 4096 here and the 120 below are the data_use and time_duration of the demo account in
    // BackendProcess::seed().
    QCOMPARE(Pref::totalDataUsage(), 4096);
    QCOMPARE(Pref::totalConnectionTime(), 120);
    QCOMPARE(c.user().nameText(), QStringLiteral("Demo"));
    QCOMPARE(nav.count(), 1);
    // The first argument of the signal names the operation. A single replaceAll removes both
    // screens pushed by init(), which leaves a depth of 1.
    QCOMPARE(nav[0][0].toString(), QStringLiteral("replaceAll"));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"));
    QCOMPARE(Navigator::instance().depth(), 1);
  }

  void registration() {
    AppTranslations::setCurrentLocale(QStringLiteral("zh"));
    Bars bars;
    AuthController c;
    // Two faults in one request, a taken address and passwords that differ, must arrive as two
    // lines of a single bar.
    run(c, [&] {
      c.registerUser(QStringLiteral("N"), QStringLiteral("demo@velmora.test"),
                     QStringLiteral("secret1"), QStringLiteral("secret2"));
    });
    QCOMPARE(bars.shown,
             QStringList{QStringLiteral("注册失败|该邮箱已注册\n两次输入的密码不一致")});
    QVERIFY(!Pref::isLoggedIn());

    bars.shown.clear();
    run(c, [&] {
      c.registerUser(QStringLiteral("New"), QStringLiteral("new@velmora.test"),
                     QStringLiteral("secret1"), QStringLiteral("secret1"));
    });
    QVERIFY(bars.shown.isEmpty());
    QVERIFY(Pref::isLoggedIn());
    QCOMPARE(Pref::userModel<UserModel>().nameText(), QStringLiteral("New"));
    QCOMPARE(Pref::token().size(), 64);
    // Registration ends on MainScreen, whereas signing in ends on SplashScreen.
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"));
    QCOMPARE(Navigator::instance().depth(), 1);
  }

  void recoveryWithCodeAndCountdown() {
    AuthController c;
    Bars bars;
    run(c, [&] { c.sendOtp(QStringLiteral("nobody@velmora.test")); });
    // A refusal gives two bars: the backend's sentence as it came, not the wording apiMessage()
    // has for it, and then a general failure.
    QCOMPARE(bars.shown, (QStringList{QStringLiteral("Send OTP Failed|User Not Found!"),
                                      QStringLiteral("Error|Failed to send OTP")}));
    QVERIFY(!c.codeSent());

    bars.shown.clear();
    run(c, [&] { c.sendOtp(QStringLiteral("demo@velmora.test")); });
    QCOMPARE(bars.shown, QStringList{QStringLiteral("Success|OTP sent successfully")});
    QVERIFY(c.codeSent());
    QCOMPARE(c.countdown(), 60);
    QVERIFY(c.otpTimerActive());
    // The button stays disabled for 61 ticks, counting 59 down to 0.
    for (int expected = 59; expected >= 0; --expected) {
      // Calling the tick directly avoids waiting a real minute. The countdown starts at 60, so the
      // first call gives 59 and the sixtieth gives 0, with the code still counted as sent.
      c._onOtpTick();
      QCOMPARE(c.countdown(), expected);
      QVERIFY(c.codeSent());
    }
    // Reaching 0 does not end the wait; the sixty-first tick does, and it also stops the timer.
    c._onOtpTick();
    QVERIFY(!c.codeSent());
    QVERIFY(!c.otpTimerActive());

    // Read from the outbox file the backend writes to, where the code is the last word of the last
    // line.
    const QString code = _backend.lastOtp();
    QCOMPARE(code.size(), 6);
    bars.shown.clear();
    // The wrong code has the right length. The real one must still be accepted after this failed
    // attempt.
    run(c, [&] {
      c.forgotAccount(QStringLiteral("demo@velmora.test"), QStringLiteral("xxxxxx"),
                      QStringLiteral("renewed1"), QStringLiteral("renewed1"));
    });
    QCOMPARE(bars.shown,
             (QStringList{QStringLiteral("Forgot Password Failed|Invalid or expired OTP"),
                          QStringLiteral("Error|Failed to reset password")}));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("FormScreen"));

    bars.shown.clear();
    run(c, [&] {
      c.forgotAccount(QStringLiteral("demo@velmora.test"), code, QStringLiteral("renewed1"),
                      QStringLiteral("renewed1"));
    });
    QCOMPARE(bars.shown, QStringList{QStringLiteral("Success|Password reset successfully")});
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"));

    // Signing in with the new password shows that the backend took the change. From here on
    // "demo-password" no longer works for this account, so tests that need it belong above.
    run(c, [&] { c.login(QStringLiteral("demo@velmora.test"), QStringLiteral("renewed1")); });
    QVERIFY(Pref::isLoggedIn());
  }

  // Needs the account created by registration().
  void profileUpdate() {
    AuthController c;
    run(c, [&] { c.login(QStringLiteral("new@velmora.test"), QStringLiteral("secret1")); });
    QVERIFY(Pref::isLoggedIn());
    // Signing in has left SplashScreen alone on the stack, so a further screen is needed to see
    // whether an update stays or goes back.
    Navigator::instance().push(QStringLiteral("ProfileScreen"));

    // Created after signing in, so it holds only the bars of the updates.
    Bars bars;
    run(c, [&] {
      c.profileUpdate(QStringLiteral("X"), QStringLiteral("demo@velmora.test"), QString(),
                      QString());
    });
    QCOMPARE(bars.shown,
             (QStringList{QStringLiteral("Profile Update Failed|The email has already been taken."),
                          QStringLiteral("Error|Profile Update Failed")}));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("ProfileScreen"));

    bars.shown.clear();
    run(c, [&] {
      // The empty password fields leave the password alone: the next test still signs in with
      // "secret1".
      c.profileUpdate(QStringLiteral("Renamed"), QStringLiteral("new@velmora.test"), QString(),
                      QString());
    });
    QCOMPARE(bars.shown, QStringList{QStringLiteral("Success|Profile Updated Successfully")});
    // The new name must reach both the controller's user and the stored one.
    QCOMPARE(c.user().nameText(), QStringLiteral("Renamed"));
    QCOMPARE(Pref::userModel<UserModel>().nameText(), QStringLiteral("Renamed"));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("SplashScreen"));

    // A stale token is refused: nothing from the service, the controller's failure only.
    Pref::setToken(QStringLiteral("stale"));
    bars.shown.clear();
    run(c, [&] { c.profileUpdate(QStringLiteral("Y"), QString(), QString(), QString()); });
    QCOMPARE(bars.shown, QStringList{QStringLiteral("Error|Profile Update Failed")});
  }

  // The three preferences are set before signing in, so they have to survive both signing in and
  // signing out.
  void signOutKeepsPreferences() {
    Pref::setLan(QStringLiteral("zh"));
    Pref::setIsDarkMode(true);
    Pref::setVpnMode(QStringLiteral("china"));
    AuthController c;
    run(c, [&] { c.login(QStringLiteral("new@velmora.test"), QStringLiteral("secret1")); });
    QVERIFY(Pref::isLoggedIn());
    // Called without run(), because its effects are expected as soon as it returns.
    c.logout();
    QVERIFY(!Pref::isLoggedIn());
    QVERIFY(Pref::token().isEmpty());
    QCOMPARE(Pref::totalDataUsage(), 0);
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QVERIFY(Pref::isDarkMode());
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"));
    QCOMPARE(Navigator::instance().depth(), 1);
  }
};

// No GUI application is created; the screens here are only names in the navigator.
QTEST_GUILESS_MAIN(AuthTest)
#include "auth_test.moc"
