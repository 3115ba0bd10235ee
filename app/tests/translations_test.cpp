// The translation table, lookups with placeholders, the display name and
// switching languages at run time.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/controllers/language_controller.h"
#include "app/helpers/app_root.h"
#include "app/helpers/app_translations.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/pref.h"

namespace {

// Every key the screens use, in the table's order of areas.
const QStringList kAllKeys = {
    // connection and home screen
    "connect", "disconnect", "not_connected", "connected", "select_location", "fastest_server", "ip",
    "connecting_time", "download", "upload", "tap_to_connect", "tap_to_disconnect", "recent_servers",
    "current_server", "change_server", "hot_regions", "view_all", "mode_international", "mode_china",
    "mode_international_hint", "mode_china_hint", "mode_auto_region",
    // locations
    "loading_vpns", "vpn_not_found", "tab_proxy", "tab_china",
    // main navigation
    "nav_connect", "nav_region", "nav_apps", "nav_mine",
    // accounts
    "welcome_back", "sign_in", "sign_in_des", "login", "register", "create_account", "create_account_des", "name",
    "enter_your_name", "email", "enter_your_valid_email", "password", "enter_your_password", "confirm_password",
    "enter_confirm_password", "new_password", "forgot_password?", "forgot_password_des", "otp", "enter_your_otp",
    "send_otp", "reset_password", "back_to_login", "already_have_an_account? ", "dont_have_an_account?",
    "password_not_match", "login_failed", "register_failed", "network_error", "invalid_email_or_password",
    "user_not_found", "max_device_logins", "email_taken",
    // me, account and profile
    "my_account", "language", "theme_mode", "light_mode", "dark_mode", "connection_report", "terms_&_policy", "share",
    "contact_support", "quick_actions", "settings_section", "about_section", "not_logged_in", "login_hint",
    "stat_time", "stat_data", "stat_server", "time_hm", "time_m", "user_id", "devices", "profile_update",
    "profile_update_des", "update", "logout", "confirm_logout", "logout_sure", "yes", "no",
    // network test
    "report_des", "ip_address", "internet_provider", "location", "pin_code", "timezone",
    // apps and customer service
    "recommended_apps", "recommended_apps_hint", "get_app", "open_failed", "no_recommended_apps",
    "customer_service", "load_failed", "retry", "app_desc_google", "app_desc_youtube", "app_desc_chatgpt",
    "app_desc_telegram", "app_desc_whatsapp", "app_desc_x", "app_desc_instagram", "app_desc_facebook",
    "app_desc_tiktok", "app_desc_discord", "app_desc_spotify", "app_desc_reddit",
    // notices and updates
    "popup_got_it", "popup_video_failed", "update_title", "update_now", "update_later",
    // shared controls and the share action
    "share_copied", "show_password", "hide_password", "back"};

}  // namespace

class TranslationsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;

 private slots:
  void init() {
    QFile::remove(_dir.filePath(QStringLiteral("data.velmora.json")));
    QVERIFY(Pref::initializeStore(_dir.path()));
    AppTranslations::resetLocale();
  }
  void cleanup() {
    ControllerRegistry::instance().reset();
    Pref::closeStore();
  }

  void bothLanguagesHaveExactlyTheScreensKeys() {
    QCOMPARE(kAllKeys.size(), 127);
    QStringList expected = kAllKeys;
    expected.sort();
    QCOMPARE(AppTranslations::keys().keys(), (QStringList{QStringLiteral("en"), QStringLiteral("zh")}));
    for (const auto& code : AppTranslations::keys().keys()) {
      const auto map = AppTranslations::keys().value(code);
      QStringList got = map.keys();
      got.sort();
      QCOMPARE(got, expected);
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QVERIFY2(!it.value().isEmpty(), qPrintable(code + QLatin1Char(':') + it.key()));
      }
    }
  }

  void fixedTexts_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    QTest::newRow("time_hm") << "time_hm" << "@hh @mm" << "@h小时@m分";
    QTest::newRow("time_m") << "time_m" << "@m min" << "@m分钟";
    QTest::newRow("trailing blank key") << "already_have_an_account? " << "Already have an account? " << "已有账号？";
    QTest::newRow("dont_have") << "dont_have_an_account?" << "Don't have an account? " << "没有账号？";
    QTest::newRow("logout_sure") << "logout_sure" << "Are you sure you want to exit.? " << "您确定要退出登录吗？";
    QTest::newRow("update stays English") << "update" << "Update" << "Update";
    QTest::newRow("devices") << "devices" << "Devices" << "设置";
    QTest::newRow("loading_vpns") << "loading_vpns" << "Loading VPNs... 😌" << "加载节点信息... 😌";
    QTest::newRow("report_des") << "report_des"
                                << "This is a summary of information from using Velmora VPN while connected"
                                << "这是使用过程中收集的信息摘要。 韦尔摩VPN 连接中";
    QTest::newRow("mode_china_hint")
        << "mode_china_hint" << "In mainland China, switch to China Boost Mode only when Standard Mode can't connect."
        << "在中国大陆，当国际通用模式连不上时，再切换到中国增强模式。";
  }
  void fixedTexts() {
    QFETCH(QString, key);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    QCOMPARE(AppTranslations::keys().value("en").value(key), en);
    QCOMPARE(AppTranslations::keys().value("zh").value(key), zh);
  }

  void lookupsWithPlaceholders_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QString>("expected");
    const QVariantMap h2m5{{"h", 2}, {"m", 5}};
    QTest::newRow("en hours and minutes") << "en" << "time_hm" << h2m5 << "2h 5m";
    QTest::newRow("zh hours and minutes") << "zh" << "time_hm" << h2m5 << "2小时5分";
    QTest::newRow("59 minutes") << "en" << "time_m" << QVariantMap{{"m", 59}} << "59 min";
    QTest::newRow("61 minutes as 1h 1m") << "en" << "time_hm" << QVariantMap{{"h", 1}, {"m", 1}} << "1h 1m";
    QTest::newRow("missing parameter stays") << "en" << "time_hm" << QVariantMap{{"h", 3}} << "3h @mm";
    QTest::newRow("no parameters") << "en" << "connect" << QVariantMap{} << "Connect";
    QTest::newRow("missing key shows the key") << "zh" << "no_such_key" << QVariantMap{} << "no_such_key";
  }
  void lookupsWithPlaceholders() {
    QFETCH(QString, lang);
    QFETCH(QString, key);
    QFETCH(QVariantMap, params);
    QFETCH(QString, expected);
    AppTranslations::setCurrentLocale(lang);
    QCOMPARE(AppTranslations::tr(key, params), expected);
  }

  void longerParameterNamesAreReplacedFirst() {
    QCOMPARE(AppTranslations::fill(QStringLiteral("@mm/@m"), {{"m", "1"}, {"mm", "2"}}), QStringLiteral("2/1"));
  }

  void withoutACurrentLocaleTheStoredLanguageIsUsed() {
    QCOMPARE(AppTranslations::current().value("connect"), QStringLiteral("Connect"));
    Pref::setLan(QStringLiteral("zh"));
    QCOMPARE(AppTranslations::current().value("connect"), QStringLiteral("连接"));
    QCOMPARE(AppTranslations::tr(QStringLiteral("nav_mine")), QStringLiteral("我的"));
  }

  void unknownLanguageGivesEmptyMapAndFallsBack() {
    AppTranslations::setFallbackLocale(QStringLiteral("zh"));
    AppTranslations::setCurrentLocale(QStringLiteral("fr"));
    QTest::ignoreMessage(QtInfoMsg, "Missing translations for language: fr");
    QVERIFY(AppTranslations::current().isEmpty());
    // Plain lookups go to the fallback (start-up) language, then the key.
    QCOMPARE(AppTranslations::tr(QStringLiteral("connect")), QStringLiteral("连接"));
    QCOMPARE(AppTranslations::tr(QStringLiteral("zzz")), QStringLiteral("zzz"));
  }

  void appNameByLanguage_data() {
    QTest::addColumn<QString>("current");  // empty: no current locale
    QTest::addColumn<QString>("stored");   // empty: nothing stored
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << "" << "" << "Velmora VPN";
    QTest::newRow("stored zh") << "" << "zh" << "韦尔摩VPN";
    QTest::newRow("stored en") << "" << "en" << "Velmora VPN";
    QTest::newRow("current zh beats stored en") << "zh" << "en" << "韦尔摩VPN";
    QTest::newRow("current zh_CN") << "zh_CN" << "" << "韦尔摩VPN";
    QTest::newRow("current en beats stored zh") << "en" << "zh" << "Velmora VPN";
    QTest::newRow("other language") << "iw" << "" << "Velmora VPN";
  }
  void appNameByLanguage() {
    QFETCH(QString, current);
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    if (!stored.isEmpty()) Pref::setLan(stored);
    if (!current.isEmpty()) AppTranslations::setCurrentLocale(current);
    QCOMPARE(AppTranslations::appName(), expected);
  }

  void oldLanguageCodesAreNormalised() {
    QCOMPARE(AppTranslations::normalizeCode(QStringLiteral("iw")), QStringLiteral("he"));
    QCOMPARE(AppTranslations::normalizeCode(QStringLiteral("zh-Hans")), QStringLiteral("zh"));
  }

  void languageControllerStartsFromTheStore() {
    Pref::setLan(QStringLiteral("zh"));
    LanguageController lc;
    QCOMPARE(lc.locale(), QStringLiteral("zh"));
    const QVariantList langs = lc.languages();
    QCOMPARE(langs.size(), 2);
    QCOMPARE(langs[0].toMap().value("code").toString(), QStringLiteral("en"));
    QCOMPARE(langs[1].toMap().value("name").toString(), QStringLiteral("简体中文"));
  }

  void changeLocaleSwitchesStoresAndNotifies() {
    LanguageController lc;
    QCOMPARE(lc.locale(), QStringLiteral("en"));
    QSignalSpy spy(&lc, &LanguageController::localeChanged);
    lc.changeLocale(QStringLiteral("zh"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(lc.locale(), QStringLiteral("zh"));
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QCOMPARE(lc.translate(QStringLiteral("nav_connect")), QStringLiteral("连接"));
    QCOMPARE(lc.translate(QStringLiteral("missing")), QStringLiteral("missing"));
    QCOMPARE(lc.appName(), QStringLiteral("韦尔摩VPN"));
    // The next start reads the new language.
    QVERIFY(Pref::flush());
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_dir.path()));
    AppTranslations::resetLocale();
    QCOMPARE(LanguageController().locale(), QStringLiteral("zh"));
  }

  void qmlTextsFollowTheLanguageAtOnce() {
    AppRoot::prepare();  // installs the translator
    QQmlEngine engine;
    AppRoot::registerQml(&engine);
    QQmlComponent c(&engine);
    c.setData(R"(import QtQuick
      import Velmora.Core
      Item {
        property string plain: qsTr("nav_connect")
        property string timed: Lang.fill(qsTr("time_hm"), {h: 1, m: 2})
        property string title: Lang.appName
      })",
              QUrl(QStringLiteral("qrc:/test.qml")));
    std::unique_ptr<QObject> item(c.create());
    QVERIFY2(item, qPrintable(c.errorString()));
    QCOMPARE(item->property("plain").toString(), QStringLiteral("Connect"));
    QCOMPARE(item->property("timed").toString(), QStringLiteral("1h 2m"));
    auto* lc = ControllerRegistry::instance().find<LanguageController>();
    QVERIFY(lc);
    lc->changeLocale(QStringLiteral("zh"));
    QCOMPARE(item->property("plain").toString(), QStringLiteral("连接"));
    QCOMPARE(item->property("timed").toString(), QStringLiteral("1小时2分"));
    QCOMPARE(item->property("title").toString(), QStringLiteral("韦尔摩VPN"));
  }
};

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"
