// The translation table, lookups with placeholders, the display name and
// switching languages at run time.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_root.h"
#include "app/base/app_translations.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/language_controller.h"
#include "app/store/pref.h"

namespace {

// Every key the screens use, in the table's order of areas.
const QStringList kAllKeys = {
    // connection and home screen
    "connect", "disconnect", "not_connected", "connected", "select_location", "fastest_server",
    "ip", "connecting_time", "download", "upload", "tap_to_connect", "tap_to_disconnect",
    "recent_servers", "current_server", "change_server", "hot_regions", "view_all",
    "mode_international", "mode_china", "mode_international_hint", "mode_china_hint",
    "mode_auto_region",
    // locations
    "loading_vpns", "vpn_not_found", "tab_proxy", "tab_china",
    // main navigation
    "nav_connect", "nav_region", "nav_apps", "nav_mine",
    // accounts
    "welcome_back", "sign_in", "sign_in_des", "login", "register", "create_account",
    "create_account_des", "name", "enter_your_name", "email", "enter_your_valid_email", "password",
    "enter_your_password", "confirm_password", "enter_confirm_password", "new_password",
    "forgot_password?", "forgot_password_des", "otp", "enter_your_otp", "send_otp",
    "reset_password", "back_to_login", "already_have_an_account? ", "dont_have_an_account?",
    "password_not_match", "login_failed", "register_failed", "network_error",
    "invalid_email_or_password", "user_not_found", "max_device_logins", "email_taken",
    // me, account and profile
    "my_account", "language", "theme_mode", "light_mode", "dark_mode", "connection_report",
    "terms_&_policy", "share", "contact_support", "quick_actions", "settings_section",
    "about_section", "not_logged_in", "login_hint", "stat_time", "stat_data", "stat_server",
    "time_hm", "time_m", "user_id", "devices", "profile_update", "profile_update_des", "update",
    "logout", "confirm_logout", "logout_sure", "yes", "no",
    // network test
    "report_des", "ip_address", "internet_provider", "location", "pin_code", "timezone",
    // apps and customer service
    "recommended_apps", "recommended_apps_hint", "get_app", "open_failed", "no_recommended_apps",
    "customer_service", "load_failed", "retry", "app_desc_google", "app_desc_youtube",
    "app_desc_chatgpt", "app_desc_telegram", "app_desc_whatsapp", "app_desc_x",
    "app_desc_instagram", "app_desc_facebook", "app_desc_tiktok", "app_desc_discord",
    "app_desc_spotify", "app_desc_reddit",
    // notices and updates
    "popup_got_it", "popup_video_failed", "update_title", "update_now", "update_later",
    // the connection report's placeholders
    "fetching", "not_available", "unknown",
    // shared controls and the share action
    "share_copied", "show_password", "hide_password", "back",
    // names of the notice dialog's icon buttons for screen readers
    "popup_close", "video_play", "video_pause", "video_mute", "video_unmute",
    // the local proxy to set by hand, the tray icon and the desktop notifications
    "local_proxy", "proxy_kinds", "proxy_manual_hint", "copy", "proxy_copied", "state_connecting",
    "state_reconnecting", "tray_show", "tray_quit", "notice_lost_title", "notice_lost_body",
    "notice_back_title", "notice_back_body", "notice_failed_title", "notice_failed_body",
    "notice_ended_body"};

}  // namespace

// Follows a text from the table to the screen: first the raw table of both languages, then tr and
// fill with their fallbacks, then LanguageController, which switches and stores the language, and
// last QML bindings that must follow the switch. The current locale and the preference store are
// shared by the whole process, so init and cleanup rebuild them around each test and each data
// row. Without that, the result of a test would depend on the one before it.
class TranslationsTest : public QObject {
  Q_OBJECT

 private:
  // One folder for the whole run. It has to survive closing the store, because one test closes the
  // store and opens it again from the same file.
  QTemporaryDir _dir;

 private slots:
  void init() {
    // Deleted before the store opens, so a language saved by the previous test is not read back.
    // On the first run there is no such file, and the failed removal does no harm.
    QFile::remove(_dir.filePath(QStringLiteral("data.velmora.json")));
    QVERIFY(Pref::initializeStore(_dir.path()));
    // The locale is kept apart from the store, so deleting the file is not enough: a locale set by
    // an earlier test has to be dropped too.
    AppTranslations::resetLocale();
  }
  // Qt Test runs this after a failed test as well. The controllers go first, while the store is
  // still open.
  void cleanup() {
    ControllerScopes::instance().reset();
    Pref::closeStore();
  }

  // Compares the keys in both directions: a key missing from a language and a key that no screen
  // uses both make the test fail. A new text therefore needs an entry in each language, an entry
  // in kAllKeys and a new count here.
  void bothLanguagesHaveExactlyTheScreensKeys() {
    // The fixed number catches a key that was dropped from the list and from the table at the same
    // time, which the comparison below would not notice.
    QCOMPARE(kAllKeys.size(), 151);
    QStringList expected = kAllKeys;
    expected.sort();
    // The list is compared as a whole, so adding a third language fails here until the test is
    // extended.
    QCOMPARE(AppTranslations::keys().keys(),
             (QStringList{QStringLiteral("en"), QStringLiteral("zh")}));
    for (const auto& code : AppTranslations::keys().keys()) {
      // The copy is needed for the loop below: both iterators must come from one and the same map,
      // and each call of value returns a new one.
      const auto map = AppTranslations::keys().value(code);
      QStringList got = map.keys();
      // The list above is grouped by screen area and the map has an order of its own, so both
      // sides are sorted before they are compared.
      got.sort();
      QCOMPARE(got, expected);
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // The message names the language and the key, such as "zh:connect", because the loop would
        // otherwise not show which text is empty.
        QVERIFY2(!it.value().isEmpty(), qPrintable(code + QLatin1Char(':') + it.key()));
      }
    }
  }

  // Every text that the screens' tables fix, in both languages where they
  // give both (an empty Chinese column: only the English one is fixed).
  void fixedTexts_data() {
    using namespace Qt::StringLiterals;
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("en");
    // A null QString, written QString(), marks a Chinese text that is not fixed. An empty but
    // non-null string would be compared like any other text.
    QTest::addColumn<QString>("zh");
    QTest::newRow("about_section") << u"about_section"_s << u"About"_s << QString();
    // The row name repeats the key, so a failure report shows at once which text differs.
    QTest::newRow("already_have_an_account? ")
        << u"already_have_an_account? "_s << u"Already have an account? "_s << u"已有账号？"_s;
    QTest::newRow("back_to_login") << u"back_to_login"_s << u"Back to sign in"_s << QString();
    QTest::newRow("change_server") << u"change_server"_s << u"Change"_s << u"切换"_s;
    QTest::newRow("confirm_logout") << u"confirm_logout"_s << u"Confirm Exit"_s << QString();
    // Texts are compared character by character, including capitals: this one has a capital P,
    // while "enter your password" is all lower case.
    QTest::newRow("confirm_password")
        << u"confirm_password"_s << u"Confirm Password"_s << QString();
    QTest::newRow("connect") << u"connect"_s << u"Connect"_s << u"连接"_s;
    QTest::newRow("connected") << u"connected"_s << u"Connected"_s << u"已连接"_s;
    QTest::newRow("connecting_time")
        << u"connecting_time"_s << u"Connecting Time"_s << u"活跃时间"_s;
    QTest::newRow("connection_report")
        << u"connection_report"_s << u"Connection Report"_s << QString();
    QTest::newRow("contact_support") << u"contact_support"_s << u"Contact Support"_s << QString();
    QTest::newRow("create_account") << u"create_account"_s << u"Create Account"_s << QString();
    QTest::newRow("create_account_des")
        << u"create_account_des"_s << u"Sign up with your email in a few seconds"_s << QString();
    QTest::newRow("current_server") << u"current_server"_s << u"Current server"_s << u"当前节点"_s;
    QTest::newRow("customer_service")
        << u"customer_service"_s << u"Customer service"_s << QString();
    QTest::newRow("dark_mode") << u"dark_mode"_s << u"Dark mode"_s << QString();
    QTest::newRow("devices") << u"devices"_s << u"Devices"_s << u"设备"_s;
    QTest::newRow("disconnect") << u"disconnect"_s << u"Disconnect"_s << u"断开"_s;
    // This key has no space at its end, unlike "already_have_an_account? " above. Keys are matched
    // exactly, so the two must not be made alike on one side only. Both English texts end in a
    // space and both Chinese ones do not.
    QTest::newRow("dont_have_an_account?")
        << u"dont_have_an_account?"_s << u"Don't have an account? "_s << u"没有账号？"_s;
    QTest::newRow("download") << u"download"_s << u"Download"_s << u"下载"_s;
    QTest::newRow("email") << u"email"_s << u"Email"_s << QString();
    QTest::newRow("email_taken") << u"email_taken"_s << u"This email is already registered"_s
                                 << u"该邮箱已注册"_s;
    QTest::newRow("enter_confirm_password")
        << u"enter_confirm_password"_s << u"Enter your confirm password"_s << QString();
    QTest::newRow("enter_your_name") << u"enter_your_name"_s << u"enter your name"_s << QString();
    QTest::newRow("enter_your_otp") << u"enter_your_otp"_s << u"Enter your OTP"_s << QString();
    QTest::newRow("enter_your_password")
        << u"enter_your_password"_s << u"enter your password"_s << QString();
    QTest::newRow("enter_your_valid_email")
        << u"enter_your_valid_email"_s << u"enter your valid email"_s
        << u"请输入您的有效邮箱地址"_s;
    QTest::newRow("fastest_server") << u"fastest_server"_s << u"Fastest Server"_s << u"最快节点"_s;
    QTest::newRow("forgot_password?")
        << u"forgot_password?"_s << u"Forgot password?"_s << QString();
    QTest::newRow("forgot_password_des")
        << u"forgot_password_des"_s
        << u"Enter your email, get a verification code and set a new password"_s << QString();
    QTest::newRow("get_app") << u"get_app"_s << u"Get"_s << QString();
    QTest::newRow("hot_regions") << u"hot_regions"_s << u"Popular locations"_s << u"热门地区"_s;
    QTest::newRow("internet_provider")
        << u"internet_provider"_s << u"Internet Provider"_s << QString();
    QTest::newRow("invalid_email_or_password")
        << u"invalid_email_or_password"_s << u"Incorrect email or password"_s
        << u"邮箱或密码错误"_s;
    // The text is the same in both languages, but it is still given for Chinese, so the row checks
    // both tables.
    QTest::newRow("ip") << u"ip"_s << u"IP"_s << u"IP"_s;
    QTest::newRow("ip_address") << u"ip_address"_s << u"IP Address"_s << QString();
    QTest::newRow("language") << u"language"_s << u"Language"_s << QString();
    QTest::newRow("light_mode") << u"light_mode"_s << u"Light mode"_s << QString();
    QTest::newRow("load_failed") << u"load_failed"_s << u"Failed to load"_s << QString();
    // The face is part of the text. The u"" literals hold it as UTF-16, so it is compared like the
    // other characters.
    QTest::newRow("loading_vpns") << u"loading_vpns"_s << u"Loading VPNs... 😌"_s
                                  << u"加载节点信息... 😌"_s;
    QTest::newRow("location") << u"location"_s << u"Location"_s << QString();
    QTest::newRow("login") << u"login"_s << u"Login"_s << QString();
    QTest::newRow("login_failed") << u"login_failed"_s << u"Sign in failed"_s << u"登录失败"_s;
    QTest::newRow("login_hint") << u"login_hint"_s
                                << u"Sign in to sync your membership across devices"_s << QString();
    QTest::newRow("logout") << u"logout"_s << u"Logout"_s << QString();
    // The full stop before the question mark and the space at the end belong to the fixed English
    // text. Tidying them up in the table would fail this row.
    QTest::newRow("logout_sure") << u"logout_sure"_s << u"Are you sure you want to exit.? "_s
                                 << u"您确定要退出登录吗？"_s;
    QTest::newRow("max_device_logins")
        << u"max_device_logins"_s << u"This account is signed in on too many devices"_s
        << u"该账号登录的设备数已达上限"_s;
    QTest::newRow("mode_auto_region") << u"mode_auto_region"_s << u"Auto select"_s << u"智能选择"_s;
    QTest::newRow("mode_china") << u"mode_china"_s << u"China Boost Mode"_s << u"中国增强模式"_s;
    QTest::newRow("mode_china_hint")
        << u"mode_china_hint"_s
        << u"In mainland China, switch to China Boost Mode only when Standard Mode can't connect."_s
        << u"在中国大陆，当国际通用模式连不上时，再切换到中国增强模式。"_s;
    QTest::newRow("mode_international")
        << u"mode_international"_s << u"Standard Mode"_s << u"国际通用模式"_s;
    QTest::newRow("mode_international_hint")
        << u"mode_international_hint"_s
        << u"Use Standard Mode first — it's faster and more stable."_s
        << u"建议优先使用国际通用模式，连接更快、更稳定。"_s;
    QTest::newRow("my_account") << u"my_account"_s << u"My Account"_s << QString();
    QTest::newRow("name") << u"name"_s << u"Name"_s << QString();
    QTest::newRow("nav_apps") << u"nav_apps"_s << u"Apps"_s << QString();
    // The Chinese text is left open here, but two tests below expect 连接 for this key, so it cannot
    // be changed freely.
    QTest::newRow("nav_connect") << u"nav_connect"_s << u"Connect"_s << QString();
    // The Chinese text is open in this row too; the test of the stored language reads it as 我的.
    QTest::newRow("nav_mine") << u"nav_mine"_s << u"Me"_s << QString();
    QTest::newRow("nav_region") << u"nav_region"_s << u"Locations"_s << u"地区"_s;
    QTest::newRow("network_error")
        << u"network_error"_s << u"Network error, please try again later"_s
        << u"网络错误，请稍后再试"_s;
    QTest::newRow("new_password") << u"new_password"_s << u"New Password"_s << QString();
    QTest::newRow("no") << u"no"_s << u"No"_s << QString();
    QTest::newRow("no_recommended_apps")
        << u"no_recommended_apps"_s << u"No recommended apps yet"_s << QString();
    QTest::newRow("not_connected") << u"not_connected"_s << u"Not Connected"_s << u"未连接"_s;
    QTest::newRow("not_logged_in") << u"not_logged_in"_s << u"Not signed in"_s << QString();
    QTest::newRow("open_failed") << u"open_failed"_s << u"Unable to open the link"_s << QString();
    QTest::newRow("otp") << u"otp"_s << u"Verification code"_s << QString();
    QTest::newRow("password") << u"password"_s << u"Password"_s << QString();
    QTest::newRow("password_not_match")
        << u"password_not_match"_s << u"The two passwords do not match"_s
        << u"两次输入的密码不一致"_s;
    QTest::newRow("pin_code") << u"pin_code"_s << u"Pin code"_s << QString();
    QTest::newRow("popup_got_it") << u"popup_got_it"_s << u"Got it"_s << QString();
    QTest::newRow("profile_update") << u"profile_update"_s << u"Update Profile"_s << QString();
    QTest::newRow("profile_update_des")
        << u"profile_update_des"_s << u"Update your profile information"_s << QString();
    QTest::newRow("quick_actions") << u"quick_actions"_s << u"Quick actions"_s << QString();
    QTest::newRow("recent_servers") << u"recent_servers"_s << u"Recent servers"_s << u"最近使用"_s;
    QTest::newRow("recommended_apps")
        << u"recommended_apps"_s << u"Recommended Apps"_s << QString();
    QTest::newRow("recommended_apps_hint")
        << u"recommended_apps_hint"_s << u"Connect to Velmora VPN to use these apps smoothly"_s
        << u"连接韦尔摩VPN后，即可畅快使用以下应用"_s;
    QTest::newRow("register") << u"register"_s << u"Register"_s << QString();
    QTest::newRow("register_failed")
        << u"register_failed"_s << u"Registration failed"_s << u"注册失败"_s;
    // The Chinese text has a space in the middle and another after the product name, and both are
    // compared.
    QTest::newRow("report_des")
        << u"report_des"_s
        << u"This is a summary of information from using Velmora VPN while connected"_s
        << u"这是使用过程中收集的信息摘要。 韦尔摩VPN 连接中"_s;
    QTest::newRow("reset_password") << u"reset_password"_s << u"Reset Password"_s << QString();
    QTest::newRow("retry") << u"retry"_s << u"Retry"_s << QString();
    QTest::newRow("select_location")
        << u"select_location"_s << u"Select Location"_s << u"选择国家"_s;
    QTest::newRow("send_otp") << u"send_otp"_s << u"Send code"_s << QString();
    QTest::newRow("settings_section") << u"settings_section"_s << u"Settings"_s << QString();
    QTest::newRow("share") << u"share"_s << u"Share"_s << QString();
    QTest::newRow("sign_in") << u"sign_in"_s << u"Sign in"_s << QString();
    QTest::newRow("sign_in_des") << u"sign_in_des"_s
                                 << u"Sign in to use your account on all your devices"_s
                                 << QString();
    QTest::newRow("stat_data") << u"stat_data"_s << u"Data used"_s << QString();
    QTest::newRow("stat_server") << u"stat_server"_s << u"Server"_s << QString();
    // The English word is the same as that of the key "connected", but the keys stay separate, so
    // a change to one leaves the other alone.
    QTest::newRow("stat_time") << u"stat_time"_s << u"Connected"_s << QString();
    QTest::newRow("tab_china") << u"tab_china"_s << u"China"_s << u"回国"_s;
    QTest::newRow("tab_proxy") << u"tab_proxy"_s << u"Proxy"_s << u"代理"_s;
    QTest::newRow("tap_to_connect")
        << u"tap_to_connect"_s << u"Tap to connect"_s << u"点击按钮连接"_s;
    QTest::newRow("tap_to_disconnect")
        << u"tap_to_disconnect"_s << u"Tap to disconnect"_s << u"点击按钮断开"_s;
    QTest::newRow("terms_&_policy") << u"terms_&_policy"_s << u"Terms & Policy"_s << QString();
    QTest::newRow("theme_mode") << u"theme_mode"_s << u"Appearance"_s << QString();
    // In "@hh" only "@h" is the placeholder; the second h is the unit that stays in the text. The
    // same holds for "@mm". With h = 2 and m = 5 the result is "2h 5m". The Chinese pattern puts
    // its units after "@h" and "@m" in the same way.
    QTest::newRow("time_hm") << u"time_hm"_s << u"@hh @mm"_s << u"@h小时@m分"_s;
    // Used for less than an hour: there is only the minute placeholder, so no "0h" appears.
    QTest::newRow("time_m") << u"time_m"_s << u"@m min"_s << u"@m分钟"_s;
    QTest::newRow("timezone") << u"timezone"_s << u"Timezone"_s << QString();
    QTest::newRow("update") << u"update"_s << u"Update"_s << u"更新"_s;
    QTest::newRow("upload") << u"upload"_s << u"Upload"_s << u"上传"_s;
    QTest::newRow("user_id") << u"user_id"_s << u"User ID"_s << QString();
    QTest::newRow("user_not_found")
        << u"user_not_found"_s << u"This account does not exist"_s << u"账号不存在"_s;
    QTest::newRow("view_all") << u"view_all"_s << u"All"_s << u"全部"_s;
    QTest::newRow("vpn_not_found")
        << u"vpn_not_found"_s << u"VPNs Not Found! 😔"_s << u"节点没有找到! 😔"_s;
    QTest::newRow("welcome_back") << u"welcome_back"_s << u"Welcome Back"_s << QString();
    QTest::newRow("yes") << u"yes"_s << u"Yes"_s << QString();
  }
  // Reads the table directly and not through tr, so neither the current locale nor a fallback can
  // hide a missing entry. A missing key gives an empty string, which differs from every expected
  // English text.
  void fixedTexts() {
    QFETCH(QString, key);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    QCOMPARE(AppTranslations::keys().value("en").value(key), en);
    // Checks for null and not for empty, which is what the QString() in the rows stands for.
    if (!zh.isNull()) QCOMPARE(AppTranslations::keys().value("zh").value(key), zh);
  }

  // Each row gives a language, a key, the parameters by name without the @, and the finished text.
  // The numbers are passed as integers and turned into text by the lookup.
  void lookupsWithPlaceholders_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QString>("expected");
    // Shared by the first two rows, so they differ in the language alone.
    const QVariantMap h2m5{{"h", 2}, {"m", 5}};
    QTest::newRow("en hours and minutes") << "en"
                                          << "time_hm" << h2m5 << "2h 5m";
    QTest::newRow("zh hours and minutes") << "zh"
                                          << "time_hm" << h2m5 << "2小时5分";
    QTest::newRow("59 minutes") << "en"
                                << "time_m" << QVariantMap{{"m", 59}} << "59 min";
    // The caller splits the minutes: 61 becomes h = 1 and m = 1 before the lookup. tr does no
    // arithmetic of its own.
    QTest::newRow("61 minutes as 1h 1m") << "en"
                                         << "time_hm" << QVariantMap{{"h", 1}, {"m", 1}} << "1h 1m";
    // A placeholder without a value stays as it is. From "@hh @mm" with h = 3 comes "3h @mm", so
    // the gap can be seen on the screen instead of turning into an empty space.
    QTest::newRow("missing parameter stays") << "en"
                                             << "time_hm" << QVariantMap{{"h", 3}} << "3h @mm";
    QTest::newRow("no parameters") << "en"
                                   << "connect" << QVariantMap{} << "Connect";
    // A key that no language has comes back unchanged, so a screen shows the key and not an empty
    // label.
    QTest::newRow("missing key shows the key") << "zh"
                                               << "no_such_key" << QVariantMap{} << "no_such_key";
  }
  void lookupsWithPlaceholders() {
    QFETCH(QString, lang);
    QFETCH(QString, key);
    QFETCH(QVariantMap, params);
    QFETCH(QString, expected);
    // init has cleared the locale, so each row sets its own before looking anything up.
    AppTranslations::setCurrentLocale(lang);
    QCOMPARE(AppTranslations::tr(key, params), expected);
  }

  // If "@m" were replaced first, it would also hit the start of "@mm" and give "1m/1". The names
  // in the map sort as "m" and then "mm", so going through them in plain order would run into
  // exactly that.
  void longerParameterNamesAreReplacedFirst() {
    QCOMPARE(AppTranslations::fill(QStringLiteral("@mm/@m"), {{"m", "1"}, {"mm", "2"}}),
             QStringLiteral("2/1"));
  }

  // With nothing stored the language is English. After setLan the next call already gives Chinese,
  // without a call of setCurrentLocale or a restart, so the stored language must be read at each
  // lookup and not remembered from the first one.
  void withoutACurrentLocaleTheStoredLanguageIsUsed() {
    QCOMPARE(AppTranslations::current().value("connect"), QStringLiteral("Connect"));
    Pref::setLan(QStringLiteral("zh"));
    QCOMPARE(AppTranslations::current().value("connect"), QStringLiteral("连接"));
    QCOMPARE(AppTranslations::tr(QStringLiteral("nav_mine")), QStringLiteral("我的"));
  }

  void unknownLanguageGivesEmptyMapAndFallsBack() {
    // The fallback is set to Chinese on purpose: with English, a result of "Connect" could also
    // come from a built-in default.
    AppTranslations::setFallbackLocale(QStringLiteral("zh"));
    AppTranslations::setCurrentLocale(QStringLiteral("fr"));
    // Must be announced before the call that logs it. It also works as a check, because Qt Test
    // fails the test when an expected message does not arrive.
    QTest::ignoreMessage(QtInfoMsg, "Missing translations for language: fr");
    // current does not fall back by itself: it shows just what the chosen language has, and that
    // is nothing for "fr".
    QVERIFY(AppTranslations::current().isEmpty());
    // Plain lookups go to the fallback (start-up) language, then the key.
    QCOMPARE(AppTranslations::tr(QStringLiteral("connect")), QStringLiteral("连接"));
    // The last step of the fallback: neither "fr" nor the Chinese table has this key, so the key
    // itself is returned.
    QCOMPARE(AppTranslations::tr(QStringLiteral("zzz")), QStringLiteral("zzz"));
  }

  // The rows fix the order of the sources: the current locale wins over the stored language, and
  // with neither the Latin name is used. Two rows set both to opposite languages, which shows that
  // the current one wins in either direction.
  void appNameByLanguage_data() {
    QTest::addColumn<QString>("current");  // empty: no current locale
    QTest::addColumn<QString>("stored");   // empty: nothing stored
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << ""
                             << ""
                             << "Velmora VPN";
    QTest::newRow("stored zh") << ""
                               << "zh"
                               << "韦尔摩VPN";
    QTest::newRow("stored en") << ""
                               << "en"
                               << "Velmora VPN";
    QTest::newRow("current zh beats stored en") << "zh"
                                                << "en"
                                                << "韦尔摩VPN";
    // A region after the language does not matter: zh_CN gets the Chinese name although the table
    // knows only "zh".
    QTest::newRow("current zh_CN") << "zh_CN"
                                   << ""
                                   << "韦尔摩VPN";
    QTest::newRow("current en beats stored zh") << "en"
                                                << "zh"
                                                << "Velmora VPN";
    // A language without a name of its own gets the Latin one, not an empty string.
    QTest::newRow("other language") << "iw"
                                    << ""
                                    << "Velmora VPN";
  }
  void appNameByLanguage() {
    QFETCH(QString, current);
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    // An empty column leaves the state from init alone. Storing an empty string would test a
    // different case from having nothing stored.
    if (!stored.isEmpty()) Pref::setLan(stored);
    if (!current.isEmpty()) AppTranslations::setCurrentLocale(current);
    QCOMPARE(AppTranslations::appName(), expected);
  }

  // "iw" is the old ISO 639 code for Hebrew, which is "he" today. The script part of "zh-Hans" is
  // cut off, which leaves a code that the table has.
  void oldLanguageCodesAreNormalised() {
    QCOMPARE(AppTranslations::normalizeCode(QStringLiteral("iw")), QStringLiteral("he"));
    QCOMPARE(AppTranslations::normalizeCode(QStringLiteral("zh-Hans")), QStringLiteral("zh"));
  }

  void languageControllerStartsFromTheStore() {
    Pref::setLan(QStringLiteral("zh"));
    // Created after the language is stored, since this test is about what the controller picks up
    // when it starts.
    LanguageController lc;
    QCOMPARE(lc.locale(), QStringLiteral("zh"));
    const QVariantList langs = lc.languages();
    // The list offers the same two languages as the table. Each entry is a map with a code and a
    // name, and English comes first, so the order is part of what is checked.
    QCOMPARE(langs.size(), 2);
    QCOMPARE(langs[0].toMap().value("code").toString(), QStringLiteral("en"));
    QCOMPARE(langs[1].toMap().value("name").toString(), QStringLiteral("简体中文"));
  }

  void changeLocaleSwitchesStoresAndNotifies() {
    LanguageController lc;
    // Makes sure the test starts in English; otherwise the change to "zh" below might not be a
    // change at all.
    QCOMPARE(lc.locale(), QStringLiteral("en"));
    // Must exist before the change, as a spy records only what is emitted after it was made.
    QSignalSpy spy(&lc, &LanguageController::localeChanged);
    lc.changeLocale(QStringLiteral("zh"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(lc.locale(), QStringLiteral("zh"));
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QCOMPARE(lc.translate(QStringLiteral("nav_connect")), QStringLiteral("连接"));
    // The controller treats an unknown key like tr does and returns the key.
    QCOMPARE(lc.translate(QStringLiteral("missing")), QStringLiteral("missing"));
    QCOMPARE(lc.appName(), QStringLiteral("韦尔摩VPN"));
    // The next start reads the new language.
    QVERIFY(Pref::flush());
    // Closing and reopening forces the value to come from the file. Without it, the check below
    // could be met by what the store still holds in memory.
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_dir.path()));
    // Drops the "zh" that changeLocale left in memory, so only the reopened store can supply the
    // language to the new controller.
    AppTranslations::resetLocale();
    QCOMPARE(LanguageController().locale(), QStringLiteral("zh"));
  }

  // Loads an item once and then changes the language under it. The same item must show the new
  // texts, so this covers the way from the controller through the translator to the QML bindings,
  // which the tests above do not touch.
  void qmlTextsFollowTheLanguageAtOnce() {
    AppRoot::prepare();  // installs the translator
    QQmlEngine engine;
    AppRoot::registerQml(&engine);
    QQmlComponent c(&engine);
    // Three kinds of text that have to follow the language: a plain qsTr, a qsTr pattern filled
    // with values, and the product name, which comes from Lang and not through a key.
    c.setData(R"(import QtQuick
      import Velmora.Core
      Item {
        property string plain: qsTr("nav_connect")
        property string timed: Lang.fill(qsTr("time_hm"), {h: 1, m: 2})
        property string title: Lang.appName
      })",
              QUrl(QStringLiteral("qrc:/test.qml")));
    // Declared after the engine and the component, so it is destroyed before them. The caller of
    // create owns the object, and QML objects must not outlive their engine.
    std::unique_ptr<QObject> item(c.create());
    QVERIFY2(item, qPrintable(c.errorString()));
    QCOMPARE(item->property("plain").toString(), QStringLiteral("Connect"));
    QCOMPARE(item->property("timed").toString(), QStringLiteral("1h 2m"));
    // Takes the controller that is registered in the scopes and does not make a new one, since the
    // change has to go through the object the app itself uses.
    auto* lc = ControllerScopes::instance().find<LanguageController>();
    QVERIFY(lc);
    lc->changeLocale(QStringLiteral("zh"));
    // Read straight after the change, without running the event loop, so the bindings have to be
    // updated before changeLocale returns.
    QCOMPARE(item->property("plain").toString(), QStringLiteral("连接"));
    // Here the pattern has to be translated again and then filled again: "@h小时@m分" with h = 1 and
    // m = 2 gives "1小时2分". A fill that kept its old result would still show "1h 2m".
    QCOMPARE(item->property("timed").toString(), QStringLiteral("1小时2分"));
    QCOMPARE(item->property("title").toString(), QStringLiteral("韦尔摩VPN"));
  }
};

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"
