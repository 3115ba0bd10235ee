// Backend records read leniently: missing, null, numbers as text, wrong types.
#include <QJsonDocument>
#include <QTest>

#include "app/backend/ip_details.h"
#include "app/backend/psiphon_config.h"
#include "app/backend/recommend_app.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/backend/vpn.h"
#include "app/base/config.h"

namespace {
// Text that does not parse gives a null document and so an empty object. A typo in a row's JSON
// therefore shows up as a record full of defaults, not as a parse error.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }
}  // namespace

// The slots for vpn, settings, user, psiphon and recommendApp share one pattern: parse the row,
// compare the fields, then require that fromJson(toJson()) equals the first result. A field that
// is read but not written back fails there as soon as a row gives it something other than its
// default.
class RecordsTest : public QObject {
  Q_OBJECT

 private slots:
  // Missing and null are treated alike, but the fallback depends on the field: id and server_ip
  // become the text "null", while country_code becomes empty.
  void vpn_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("serverIp");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("china");
    QTest::newRow("empty object") << "{}"
                                  << "null"
                                  << "null"
                                  << "" << false;
    QTest::newRow("nulls") << R"({"id":null,"server_ip":null,"country_code":null,"is_china":null})"
                           << "null"
                           << "null"
                           << "" << false;
    QTest::newRow("numbers as text") << R"({"id":12,"server_ip":"1.2.3.4","is_china":1})"
                                     << "12"
                                     << "1.2.3.4"
                                     << "" << true;
    QTest::newRow("text id kept") << R"({"id":"a7","country_code":"jp","is_china":true})"
                                  << "a7"
                                  << "null"
                                  << "jp" << true;
    // Only true and the number 1 set the flag. The text "1" and the number 2 both read as false.
    QTest::newRow("is_china as text is not a flag") << R"({"id":1,"is_china":"1"})"
                                                    << "1"
                                                    << "null"
                                                    << "" << false;
    QTest::newRow("is_china 2") << R"({"is_china":2})"
                                << "null"
                                << "null"
                                << "" << false;
    // The id must be written out in full. JSON numbers may pass through a double, and Qt's default
    // formatting of a double would give 9.0072e+12.
    QTest::newRow("large id") << R"({"id":9007199254740})"
                              << "9007199254740"
                              << "null"
                              << "" << false;
  }
  void vpn() {
    QFETCH(QString, json);
    QFETCH(QString, id);
    QFETCH(QString, serverIp);
    QFETCH(QString, code);
    QFETCH(bool, china);
    const Vpn v = Vpn::fromJson(obj(json.toUtf8()));
    QCOMPARE(v.id, id);
    QCOMPARE(v.serverIp, serverIp);
    QCOMPARE(v.countryCode, code);
    QCOMPARE(v.isChina, china);
    // No row supplies an address. Its fallback is an empty string, unlike the "null" used for id
    // and server_ip.
    QVERIFY(v.serverAddress.isEmpty());
    // toJson gives back the same record.
    QCOMPARE(Vpn::fromJson(v.toJson()), v);
    // The flag is written back as a real boolean even when it arrived as the number 1.
    QVERIFY(v.toJson().value("is_china").isBool());
  }

  // A flag that is missing or null reads as true, so the entries stay hidden. A flag that is
  // present but not understood, such as [1] or "yes", reads as false. Numbers and the texts "0"
  // and "1" are converted.
  void settings_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("hideRecent");
    QTest::addColumn<bool>("hideChina");
    QTest::addColumn<QString>("terms");
    QTest::addColumn<QString>("chat");
    // Taken from Config at run time and not spelled out, so the table also holds when the app is
    // built for another host.
    const QString defTerms = Config::termsCondition();
    const QString defChat = Config::defaultCustomerServiceUrl();
    QTest::newRow("empty object") << "{}" << true << true << defTerms << defChat;
    QTest::newRow("flags from numbers")
        << R"({"hide_recent":0,"hide_china":1})" << false << true << defTerms << defChat;
    QTest::newRow("flags from text")
        << R"({"hide_recent":"1","hide_china":"0"})" << true << false << defTerms << defChat;
    QTest::newRow("flags null and false")
        << R"({"hide_recent":null,"hide_china":false})" << true << false << defTerms << defChat;
    QTest::newRow("flag of wrong type")
        << R"({"hide_recent":[1],"hide_china":"yes"})" << false << false << defTerms << defChat;
    // The \n inside the raw string is a JSON escape, so the parsed address ends in a space and a
    // newline, and both must be trimmed. A null terms_condition falls back to the default address.
    QTest::newRow("terms null, chat trimmed")
        << R"({"terms_condition":null,"customer_service_url":"  https://c.example/x \n"})" << true
        << true << defTerms << "https://c.example/x";
    // Here null differs from missing: a missing address gives the default one, while an explicit
    // null switches customer service off.
    QTest::newRow("chat null means none")
        << R"({"customer_service_url":null})" << true << true << defTerms << "";
    QTest::newRow("terms given") << R"({"terms_condition":"https://t.example"})" << true << true
                                 << "https://t.example" << defChat;
  }
  void settings() {
    QFETCH(QString, json);
    QFETCH(bool, hideRecent);
    QFETCH(bool, hideChina);
    QFETCH(QString, terms);
    QFETCH(QString, chat);
    const SettingsModel s = SettingsModel::fromJson(obj(json.toUtf8()));
    QCOMPARE(s.hideRecent, hideRecent);
    QCOMPARE(s.hideChina, hideChina);
    QCOMPARE(s.termsCondition, terms);
    QCOMPARE(s.customerServiceUrl, chat);
    // For the row with the null address, toJson has to keep the key in some form, because a
    // dropped key would read back as the default address.
    QCOMPARE(SettingsModel::fromJson(s.toJson()), s);
  }

  void user_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("hasEmail");
    QTest::addColumn<qint64>("dataUse");
    QTest::addColumn<qint64>("duration");
    // Status has two fallbacks: 1 when it is missing or null, and 0 when it is present but not a
    // whole number.
    QTest::addColumn<qint64>("status");
    // The LL suffix matters: QtTest checks each value's type against its column, and a plain int
    // does not match qint64.
    QTest::newRow("empty") << "{}"
                           << "null" << false << 0LL << 0LL << 1LL;
    QTest::newRow("full")
        << R"({"id":7,"email":"a@b.c","data_use":100,"time_duration":60,"status":0})"
        << "7" << true << 100LL << 60LL << 0LL;
    // Surrounding spaces are ignored in numeric text, so " 5 " reads as 5.
    QTest::newRow("numbers as text")
        << R"({"id":"7","data_use":"2048","time_duration":" 5 ","status":"0"})"
        << "7" << false << 2048LL << 5LL << 0LL;
    QTest::newRow("null and empty use defaults")
        << R"({"email":null,"data_use":null,"time_duration":"","status":null})"
        << "null" << false << 0LL << 0LL << 1LL;
    // A fraction is rejected, not cut off: 1.5 reads as 0 and not as 1.
    QTest::newRow("not whole numbers read 0")
        << R"({"data_use":"lots","time_duration":1.5,"status":"x"})"
        << "null" << false << 0LL << 0LL << 0LL;
    // An id of the wrong type is kept as its compact JSON text instead of being lost. The numeric
    // fields have no such form and read as 0.
    QTest::newRow("wrong types") << R"({"id":{"a":1},"data_use":[1],"status":true})"
                                 << R"({"a":1})" << false << 0LL << 0LL << 0LL;
  }
  void user() {
    QFETCH(QString, json);
    QFETCH(QString, id);
    QFETCH(bool, hasEmail);
    QFETCH(qint64, dataUse);
    QFETCH(qint64, duration);
    QFETCH(qint64, status);
    const UserModel u = UserModel::fromJson(obj(json.toUtf8()));
    QCOMPARE(u.id, id);
    QCOMPARE(u.hasEmail(), hasEmail);
    QCOMPARE(u.dataUseValue(), dataUse);
    QCOMPARE(u.timeDurationValue(), duration);
    QCOMPARE(u.statusValue(), status);
    QCOMPARE(UserModel::fromJson(u.toJson()), u);
  }

  void userConstructorLeavesOthersNone() {
    const UserModel u(QStringLiteral("0"));
    QCOMPARE(u.id, QStringLiteral("0"));
    // Fields not passed to the constructor stay unset, which is different from holding an empty
    // text or 0.
    QVERIFY(!u.email && !u.name && !u.dataUse && !u.status);
    const QJsonObject j =
        UserModel(QStringLiteral("3"), {.email = QStringLiteral("x@y.z"), .status = 0}).toJson();
    QCOMPARE(j.value("email").toString(), QStringLiteral("x@y.z"));
    // QJsonObject::value returns an undefined value for a missing key, and isNull() is false for
    // that. The check therefore proves that an unset field is written as an explicit null.
    QVERIFY(j.value("name").isNull());
    QCOMPARE(j.value("status").toInteger(), 0);
  }

  // This flag is stricter than is_china in the vpn rows: only a JSON true enables it, neither 1
  // nor "true". Being usable also takes server entries that contain more than whitespace.
  void psiphon_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("servers");
    QTest::newRow("empty") << "{}" << false << false << 0;
    QTest::newRow("enabled as 1 is not enabled")
        << R"({"enabled":1,"embedded_server_entries":"e"})" << false << false << 0;
    QTest::newRow("blank entries not usable")
        << R"({"enabled":true,"embedded_server_entries":"  \n"})" << true << false << 0;
    QTest::newRow("usable")
        << R"({"enabled":true,"embedded_server_entries":"e","servers":[{"country":"US"}]})" << true
        << true << 1;
    // A servers value that is an object is not treated as a list of one; it gives no servers at
    // all.
    QTest::newRow("wrong types") << R"({"enabled":"true","client_config":[1],"servers":{"a":1}})"
                                 << false << false << 0;
  }
  void psiphon() {
    QFETCH(QString, json);
    QFETCH(bool, enabled);
    QFETCH(bool, usable);
    QFETCH(int, servers);
    const PsiphonConfig p = PsiphonConfig::fromJson(obj(json.toUtf8()));
    QCOMPARE(p.enabled, enabled);
    QCOMPARE(p.usable(), usable);
    QCOMPARE(p.servers.size(), servers);
    QCOMPARE(PsiphonConfig::fromJson(p.toJson()), p);
  }

  void psiphonCountry() {
    const auto a = PsiphonCountry::fromJson(obj(R"({"country":"US","country_name":null})"));
    // A null name falls back to the country code, so there is still something to show.
    QCOMPARE(a.countryName, QStringLiteral("US"));
    // An absent flag stays unset, while an absent entry is simply an empty string.
    QVERIFY(!a.flag);
    QCOMPARE(a.entry, QString());
    const auto b = PsiphonCountry::fromJson(
        obj(R"({"country":"JP","country_name":"Japan","flag":"jp","entry":"E"})"));
    QCOMPARE(b.countryName, QStringLiteral("Japan"));
    QCOMPARE(b.flag.value_or(QString()), QStringLiteral("jp"));
    // With the code missing too, the fallback has nothing to offer and the name is empty.
    QCOMPARE(PsiphonCountry::fromJson(obj("{}")).countryName, QString());
  }

  // At most one of the two keys is set. "JP" has an entry in the server list, so TargetServerEntry
  // carries it and no region is given. "US" is listed with an empty entry and "DE" is not listed,
  // so both are passed on as EgressRegion. An empty region sets neither.
  void buildClientConfigJson_data() {
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("egress");
    QTest::newRow("automatic") << ""
                               << ""
                               << "";
    QTest::newRow("entry pins the server") << "JP"
                                           << "JP-ENTRY"
                                           << "";
    QTest::newRow("empty entry gives the region") << "US"
                                                  << ""
                                                  << "US";
    QTest::newRow("unknown region") << "DE"
                                    << ""
                                    << "DE";
  }
  void buildClientConfigJson() {
    QFETCH(QString, region);
    QFETCH(QString, target);
    QFETCH(QString, egress);
    // The supplied configuration has EmitBytesTransferred as false on purpose: the result must be
    // true, so the builder's own settings override what the backend sent.
    const auto p = PsiphonConfig::fromJson(obj(
        R"({"enabled":true,"client_config":{"SponsorId":"S","EmitBytesTransferred":false},
            "servers":[{"country":"US","entry":""},{"country":"JP","entry":"JP-ENTRY"}]})"));
    const QJsonObject cfg =
        QJsonDocument::fromJson(p.buildClientConfigJson(region).toUtf8()).object();
    QCOMPARE(cfg.value("SponsorId").toString(), QStringLiteral("S"));
    QCOMPARE(cfg.value("DisableRemoteServerListFetcher").toBool(), true);
    QCOMPARE(cfg.value("EmitBytesTransferred").toBool(), true);
    QCOMPARE(cfg.value("TargetServerEntry").toString(), target);
    QCOMPARE(cfg.value("EgressRegion").toString(), egress);
    // The checks above cannot tell an absent key from an empty one, because toString() gives empty
    // text for both. The size can: SponsorId and the two forced settings make 3, so "JP" must have
    // 4 keys and the automatic case exactly 3.
    QCOMPARE(cfg.size(), 3 + (target.isEmpty() ? 0 : 1) + (egress.isEmpty() ? 0 : 1));
  }

  void apiBaseOverride_data() {
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("explicitBase");
    QTest::addColumn<QString>("apiUrl");
    const QString placeholder = QStringLiteral("https://api.velmoravpn.example/api/");
    QTest::newRow("build-time default") << ""
                                        << "" << placeholder;
    // The trailing slash of the base must not be doubled when "/api/" is appended.
    QTest::newRow("environment") << "http://127.0.0.1:8080/"
                                 << ""
                                 << "http://127.0.0.1:8080/api/";
    // A base that is not http or has no host is ignored and the built-in address stays in force.
    QTest::newRow("not http is ignored") << "file:///etc/passwd"
                                         << "" << placeholder;
    QTest::newRow("no host is ignored") << "http://"
                                        << "" << placeholder;
    QTest::newRow("explicit wins") << "http://127.0.0.1:8080"
                                   << "https://b.example"
                                   << "https://b.example/api/";
  }
  void apiBaseOverride() {
    QFETCH(QString, env);
    QFETCH(QString, explicitBase);
    QFETCH(QString, apiUrl);
    qputenv("VELMORA_API_BASE", env.toUtf8());
    Config::setHostOverride(explicitBase);
    const QString got = Config::apiUrl();
    const QString terms = Config::termsCondition();
    // Both overrides are taken back before the first check, because a failing QCOMPARE or a QSKIP
    // leaves the function at once and would otherwise carry them into later tests.
    qunsetenv("VELMORA_API_BASE");
    Config::setHostOverride({});
    // With neither override given, the result is whatever host was set at build time. A build for
    // another host cannot match the placeholder, so the row is skipped instead of failing.
    if (env.isEmpty() && explicitBase.isEmpty() &&
        !got.contains(QStringLiteral("velmoravpn.example"))) {
      QSKIP("built with another VELMORA_HOST_URL");
    }
    QCOMPARE(got, apiUrl);
    QCOMPARE(terms, apiUrl.chopped(5) + QStringLiteral("/terms-and-condition"));
  }

  // Each field has its own placeholder text, used for a missing value as well as for null, as zip
  // shows in the second record. A number is turned into text, so 12 reads as "12".
  void ipDetails() {
    const IPDetails empty = IPDetails::fromJson({});
    QCOMPARE(empty.zip, QStringLiteral(" - - - - "));
    QCOMPARE(empty.isp, QStringLiteral("Unknown"));
    QCOMPARE(empty.query, QStringLiteral("Not available"));
    const IPDetails d =
        IPDetails::fromJson(obj(R"({"query":"1.2.3.4","zip":null,"city":"X","isp":12})"));
    QCOMPARE(d.query, QStringLiteral("1.2.3.4"));
    QCOMPARE(d.zip, QStringLiteral(" - - - - "));
    QCOMPARE(d.city, QStringLiteral("X"));
    QCOMPARE(d.isp, QStringLiteral("12"));
  }

  // The link is the first non-empty address in the order website, Android, iOS. An empty text
  // counts as missing both there and for the logo.
  void recommendApp_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("screenshots");
    QTest::addColumn<bool>("hasLogo");
    QTest::newRow("empty object") << "{}"
                                  << "" << QStringList{} << false;
    QTest::newRow("website first")
        << R"({"website_url":"https://w","android_url":"https://a","ios_url":"https://i","logo":"https://l.png"})"
        << "https://w" << QStringList{} << true;
    QTest::newRow("empty website falls through to android")
        << R"({"website_url":"","android_url":"https://a"})"
        << "https://a" << QStringList{} << false;
    QTest::newRow("ios last") << R"({"website_url":null,"ios_url":"https://i","logo":""})"
                              << "https://i" << QStringList{} << false;
    // Of the four items, the empty text and the null are dropped and the number 7 becomes "7",
    // which leaves two in their original order.
    QTest::newRow("screenshots: empty dropped, numbers as text")
        << R"({"screenshots":["https://s1","",null,7]})"
        << "" << QStringList{"https://s1", "7"} << false;
    // A single text is not wrapped into a list of one.
    QTest::newRow("screenshots not a list") << R"({"screenshots":"https://s1"})"
                                            << "" << QStringList{} << false;
  }
  void recommendApp() {
    QFETCH(QString, json);
    QFETCH(QString, link);
    QFETCH(QStringList, screenshots);
    QFETCH(bool, hasLogo);
    const RecommendApp a = RecommendApp::fromJson(obj(json.toUtf8()));
    QCOMPARE(a.link(), link);
    QCOMPARE(a.screenshots, screenshots);
    QCOMPARE(a.logo.has_value(), hasLogo);
    QCOMPARE(RecommendApp::fromJson(a.toJson()), a);
  }

  // For a built-in app webAddress is used even though websiteUrl is filled, and that field would
  // come first for an app that is not built in.
  void builtInAppLinksToItsSite() {
    RecommendApp a;
    a.builtIn = true;
    a.webAddress = QStringLiteral("https://www.example.com/");
    a.websiteUrl = QStringLiteral("https://ignored");
    QCOMPARE(a.link(), QStringLiteral("https://www.example.com/"));
  }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
