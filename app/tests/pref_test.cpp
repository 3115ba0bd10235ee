// The local store: defaults, typed round trips, records, sign-out clearing,
// change notification and damaged files.
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/store/pref.h"

namespace {

// A minimal record with the fromJson/toJson shape the store expects.
struct FakeRecord {
  QString id;
  QString email;
  // A missing or non-string id turns into the text "null", so a record built from an empty object
  // can be told apart from one stored with an empty id. The email has no such marker and falls
  // back to an empty string.
  static FakeRecord fromJson(const QJsonObject& o) {
    return {o.value(QStringLiteral("id")).toString(QStringLiteral("null")),
            o.value(QStringLiteral("email")).toString()};
  }
  // Both keys are written even when the fields are empty. The order given here does not matter,
  // because QJsonObject keeps its keys sorted.
  QJsonObject toJson() const {
    return {{QStringLiteral("id"), id}, {QStringLiteral("email"), email}};
  }
};

}  // namespace

// Pref is reached through static calls, so all tests work on one process-wide store. QtTest runs
// init() before and cleanup() after each test and each data row, which gives every row a newly
// opened store. A slot ending in _data fills the table for the slot of the same name.
class PrefTest : public QObject {
  Q_OBJECT

 private:
  // One folder serves the whole run and is deleted with the test object. Because tests share it,
  // init() has to remove what the previous one left there.
  QTemporaryDir _dir;

  // Needs an open store, since the path is asked of the box. Tests that close the store and then
  // edit the file fetch the path first.
  QString dataFile() const { return Pref::box()->filePath(); }
  // Makes the reads that follow come from the file and not from memory. Callers go straight from
  // setters to reopen() without a flush, so they also rely on closeStore() writing out whatever is
  // still pending.
  void reopen() {
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_dir.path()));
  }

 private slots:
  // The files are removed while the store is closed, so no pending write can bring them back.
  // QFile::remove just returns false for a file that does not exist, which is the normal case for
  // the first test, so its result is not checked.
  void init() {
    QVERIFY(_dir.isValid());
    QFile::remove(_dir.filePath(QStringLiteral("data.velmora.json")));
    QFile::remove(_dir.filePath(QStringLiteral("device.velmora.json")));
    QFile::remove(_dir.filePath(QStringLiteral("data.velmora.json.damaged")));
    QVERIFY(Pref::initializeStore(_dir.path()));
  }
  // QtTest calls this after a failed test as well, so the next init() still starts from a closed
  // store.
  void cleanup() { Pref::closeStore(); }

  void freshStoreReadsDefaults() {
    QCOMPARE(Pref::lan(), QStringLiteral("en"));
    QCOMPARE(Pref::isDarkMode(), false);
    QCOMPARE(Pref::vpnMode(), QStringLiteral("international"));
    QCOMPARE(Pref::token(), QString());
    QCOMPARE(Pref::userData(), QJsonObject());
    QCOMPARE(Pref::isLoggedIn(), false);
    QCOMPARE(Pref::settingsData(), QJsonObject());
    QCOMPARE(Pref::vpnData(), QJsonObject());
    QCOMPARE(Pref::recentServersData(), QJsonArray());
    QCOMPARE(Pref::psiphonConfigJson(), QString());
    QCOMPARE(Pref::psiphonRegion(), QString());
    QCOMPARE(Pref::totalConnectionTime(), 0);
    QCOMPARE(Pref::totalDataUsage(), 0);
    QCOMPARE(Pref::isIntro(), false);
    // These getters return an optional, which keeps "never stored" distinct from a stored empty
    // text.
    QVERIFY(!Pref::skippedUpdate().has_value());
    QVERIFY(Pref::popupShown().isEmpty());
    QVERIFY(!Pref::recommendAppsJson().has_value());
    QCOMPARE(Pref::installId(), QString());
    // Reading an absent record gives no error: the record is built by its own fromJson from an
    // object without an id, hence "null".
    QCOMPARE(Pref::vpn<FakeRecord>().id, QStringLiteral("null"));
    QVERIFY(Pref::recentServers<FakeRecord>().isEmpty());
  }

  // Each value written here differs from the default checked in freshStoreReadsDefaults, so a lost
  // write cannot pass unnoticed as a default.
  void valuesSurviveReopening() {
    Pref::setLan(QStringLiteral("zh"));
    Pref::setIsDarkMode(true);
    Pref::setVpnMode(QStringLiteral("china"));
    Pref::setToken(QStringLiteral("tok-1"));
    Pref::setPsiphonConfigJson(QStringLiteral("{\"enabled\":true}"));
    Pref::setPsiphonRegion(QStringLiteral("JP"));
    Pref::setTotalConnectionTime(3661);
    // Larger than a 32-bit integer can hold (2,147,483,647), so narrowing anywhere between setter,
    // file and getter would show up.
    Pref::setTotalDataUsage(5'000'000'000'123LL);
    Pref::setIsIntro();
    Pref::setSkippedUpdate(QStringLiteral("1.2.0|2026-12-15"));
    Pref::setRecommendAppsJson(QStringLiteral("[]"));
    Pref::setInstallId(QStringLiteral("0123456789abcdef0123456789abcdef"));
    reopen();
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QCOMPARE(Pref::isDarkMode(), true);
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QCOMPARE(Pref::token(), QStringLiteral("tok-1"));
    QCOMPARE(Pref::psiphonConfigJson(), QStringLiteral("{\"enabled\":true}"));
    QCOMPARE(Pref::psiphonRegion(), QStringLiteral("JP"));
    QCOMPARE(Pref::totalConnectionTime(), 3661);
    QCOMPARE(Pref::totalDataUsage(), 5'000'000'000'123LL);
    QCOMPARE(Pref::isIntro(), true);
    QCOMPARE(Pref::skippedUpdate().value_or(QString()), QStringLiteral("1.2.0|2026-12-15"));
    QCOMPARE(Pref::recommendAppsJson().value_or(QString()), QStringLiteral("[]"));
    QCOMPARE(Pref::installId(), QStringLiteral("0123456789abcdef0123456789abcdef"));
  }

  void writesAreVisibleBeforeTheFileIsWritten() {
    Pref::setToken(QStringLiteral("now"));
    QCOMPARE(Pref::token(), QStringLiteral("now"));
    // Has to be checked before the event loop runs again, while the write is still waiting.
    QVERIFY(Pref::box()->hasPendingWrite());
    // Polls for up to two seconds and processes events in between, so a write that is deferred to
    // the event loop gets its chance to run. The wait ends as soon as nothing is pending.
    QTRY_VERIFY_WITH_TIMEOUT(!Pref::box()->hasPendingWrite(), 2000);
    QVERIFY(QFile::exists(dataFile()));
  }

  // Only the exact lower-case "china" selects that mode. Everything else, including "CHINA" and
  // empty text, reads as "international", so callers need to handle just two values.
  void vpnModeReadsInternationalForUnknownText_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("read");
    QTest::newRow("china") << "china"
                           << "china";
    QTest::newRow("international") << "international"
                                   << "international";
    QTest::newRow("other text") << "moon"
                                << "international";
    QTest::newRow("upper case") << "CHINA"
                                << "international";
    QTest::newRow("empty") << ""
                           << "international";
  }
  void vpnModeReadsInternationalForUnknownText() {
    QFETCH(QString, stored);
    QFETCH(QString, read);
    Pref::setVpnMode(stored);
    QCOMPARE(Pref::vpnMode(), read);
  }

  // The argument does not undo the flag: even false on a fresh store reads back as true. Clearing
  // the sign-in data is what makes it read false again.
  void isIntroOnlyEverStoresTrue() {
    Pref::setIsIntro(false);
    QCOMPARE(Pref::isIntro(), true);
  }

  void recordsRoundTrip() {
    Pref::setVpn(FakeRecord{QStringLiteral("7"), {}});
    QCOMPARE(Pref::vpn<FakeRecord>().id, QStringLiteral("7"));
    Pref::setUserModel(FakeRecord{QStringLiteral("u1"), QStringLiteral("a@b.c")});
    QCOMPARE(Pref::userModel<FakeRecord>().email, QStringLiteral("a@b.c"));
    Pref::setSettingsModel(FakeRecord{QStringLiteral("s"), {}});
    QCOMPARE(Pref::settingsModel<FakeRecord>().id, QStringLiteral("s"));
    Pref::setRecentServers(QList<FakeRecord>{{QStringLiteral("1"), {}}, {QStringLiteral("2"), {}}});
    reopen();
    const auto recent = Pref::recentServers<FakeRecord>();
    QCOMPARE(recent.size(), 2);
    QCOMPARE(recent[0].id, QStringLiteral("1"));
    QCOMPARE(recent[1].id, QStringLiteral("2"));
    // Records are kept as compact JSON text under their key, not as a nested object. "email" comes
    // before "id" although FakeRecord::toJson lists id first, because QJsonObject sorts its keys.
    QCOMPARE(Pref::box()->text(Pref::kUserData),
             QStringLiteral("{\"email\":\"a@b.c\",\"id\":\"u1\"}"));
  }

  // What counts is an email key with a non-null value. An empty string is therefore logged in,
  // while null, a missing key, undecodable text and a JSON array are not.
  void isLoggedInFollowsTheEmailKey_data() {
    QTest::addColumn<QString>("userJson");
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("no user") << "{}" << false;
    QTest::newRow("email") << R"({"id":1,"email":"x@y.z"})" << true;
    QTest::newRow("empty email") << R"({"email":""})" << true;
    QTest::newRow("null email") << R"({"email":null})" << false;
    QTest::newRow("only a name") << R"({"name":"x"})" << false;
    QTest::newRow("not json") << "{{" << false;
    QTest::newRow("an array") << "[1]" << false;
  }
  void isLoggedInFollowsTheEmailKey() {
    QFETCH(QString, userJson);
    QFETCH(bool, loggedIn);
    // Goes around setUserData, which takes a QJsonObject and so could not store rows such as "{{"
    // or "[1]".
    Pref::box()->put(Pref::kUserData, userJson);
    QCOMPARE(Pref::isLoggedIn(), loggedIn);
  }

  void popupShownRoundTripsAndTolerantlyDecodes_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QVariantMap>("expected");
    QTest::newRow("texts") << R"({"n1_2":"2026-12-01","n2_1":"2026-12-15"})"
                           << QVariantMap{{"n1_2", "2026-12-01"}, {"n2_1", "2026-12-15"}};
    // Values that are not text are converted, not dropped: 5 becomes "5", true becomes "true" and
    // null becomes the word "null", not an empty string.
    QTest::newRow("non-text values become text")
        << R"({"a":5,"b":true,"c":null})" << QVariantMap{{"a", "5"}, {"b", "true"}, {"c", "null"}};
    QTest::newRow("undecodable") << "not json" << QVariantMap{};
    QTest::newRow("not an object") << "[\"a\"]" << QVariantMap{};
  }
  void popupShownRoundTripsAndTolerantlyDecodes() {
    QFETCH(QString, stored);
    QFETCH(QVariantMap, expected);
    Pref::box()->put(Pref::kPopupShown, stored);
    QVariantMap got;
    const auto shown = Pref::popupShown();
    // Copied entry by entry because the expected column is a QVariantMap and QCOMPARE needs the
    // same type on both sides.
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) got.insert(it.key(), it.value());
    QCOMPARE(got, expected);
  }

  void popupShownSetterStoresWhatTheGetterReads() {
    const QMap<QString, QString> shown{{QStringLiteral("9_1"), QStringLiteral("2026-12-15")}};
    Pref::setPopupShown(shown);
    reopen();
    QCOMPARE(Pref::popupShown(), shown);
  }

  // The stored text is valid JSON of the wrong kind. It must give an empty list, not a list with
  // one record made from the object.
  void recentServersThatAreNotAnArrayReadEmpty() {
    Pref::box()->put(Pref::kRecentServers, QStringLiteral("{\"a\":1}"));
    QVERIFY(Pref::recentServers<FakeRecord>().isEmpty());
  }

  // Fills every value first, so that whatever is left after clearing was kept on purpose and not
  // simply never set.
  void clearAuthDataKeepsLanguageThemeAndMode() {
    Pref::setLan(QStringLiteral("zh"));
    Pref::setIsDarkMode(true);
    Pref::setVpnMode(QStringLiteral("china"));
    Pref::setToken(QStringLiteral("t"));
    Pref::setUserData({{QStringLiteral("email"), QStringLiteral("a@b.c")}});
    Pref::setSettingsData({{QStringLiteral("name"), QStringLiteral("n")}});
    Pref::setVpnData({{QStringLiteral("id"), QStringLiteral("1")}});
    Pref::setRecentServersData(QJsonArray{QJsonObject{}});
    Pref::setPsiphonConfigJson(QStringLiteral("{}"));
    Pref::setPsiphonRegion(QStringLiteral("US"));
    Pref::setTotalConnectionTime(5);
    Pref::setTotalDataUsage(6);
    Pref::setIsIntro();
    Pref::setSkippedUpdate(QStringLiteral("2|2026-01-01"));
    Pref::setPopupShown({{QStringLiteral("a"), QStringLiteral("b")}});
    Pref::setRecommendAppsJson(QStringLiteral("[]"));
    Pref::setInstallId(QStringLiteral("id-1"));

    Pref::clearAuthData();
    reopen();  // the clearing reached the file, too

    // Comparing the whole key list also catches a leftover key that no getter below would reveal.
    // Sorting makes the check independent of the order in which the box returns its keys.
    QStringList keys = Pref::box()->keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{QStringLiteral("isDarkMode"), QStringLiteral("lan"),
                                QStringLiteral("vpnMode")}));
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    QCOMPARE(Pref::isDarkMode(), true);
    QCOMPARE(Pref::vpnMode(), QStringLiteral("china"));
    QCOMPARE(Pref::isLoggedIn(), false);
    QCOMPARE(Pref::isIntro(), false);
    // The install id survives although it is not among the three keys above, so it is held apart
    // from the keys that box() lists.
    QCOMPARE(Pref::installId(), QStringLiteral("id-1"));
  }

  // Clearing must not save the language, theme and mode by reading them and writing them back,
  // since that would turn defaults such as "en" into stored values. With only a token set
  // beforehand, no key may remain.
  void clearAuthDataDoesNotInventValuesThatWereAbsent() {
    Pref::setToken(QStringLiteral("t"));
    Pref::clearAuthData();
    QVERIFY(Pref::box()->keys().isEmpty());
  }

  void watchersHearOnlyTheirKeys() {
    QObject context;
    QStringList heard;
    // The list is compared with no event loop run in between, so the callback has to be called
    // directly from within the write.
    Pref::watch({Pref::kSettingsModel, Pref::kRecentServers}, &context,
                [&heard](const QString& key) { heard << key; });
    Pref::setToken(QStringLiteral("x"));
    // Storing an empty object is news even though it reads the same as the default, because the
    // key was absent before.
    Pref::setSettingsData({});
    Pref::setRecentServersData({});
    Pref::box()->remove(Pref::kSettingsModel);
    Pref::box()->remove(Pref::kSettingsModel);  // already gone: no news
    QCOMPARE(heard, (QStringList{QStringLiteral("settingsModel"), QStringLiteral("recentServers"),
                                 QStringLiteral("settingsModel")}));
  }

  void watchersHearClearAuthDataAndStopWithTheirContext() {
    auto* context = new QObject;
    int calls = 0;
    // Set before watch() is called, so the count starts with the clearing and not with this write.
    Pref::setUserData({{QStringLiteral("email"), QStringLiteral("a")}});
    Pref::watch({Pref::kUserData, Pref::kLan}, context, [&calls](const QString&) { ++calls; });
    Pref::clearAuthData();
    QCOMPARE(calls, 1);  // "userData" removed; "lan" was never set
    // The context's lifetime bounds the subscription. The callback holds a reference to a local
    // variable, so it must not run once its context is gone.
    delete context;
    Pref::setUserData({});
    QCOMPARE(calls, 1);
  }

  void notifierRelaysAcrossReopening() {
    // Connected before the store is closed and opened again, so the notifier must outlive any
    // single box. The count of one also shows that reopening by itself announces no change.
    QSignalSpy spy(&PrefNotifier::instance(), &PrefNotifier::changed);
    reopen();
    Pref::setIsDarkMode(true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("isDarkMode"));
  }

  void damagedFilesReadAsDefaults_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("truncated") << QByteArray(R"({"lan":"zh","isDarkMode":tr)");
    // The length is given because the data starts with a zero byte, where the constructor taking
    // only a pointer would stop. The 12 bytes are three leading bytes, eight characters of text
    // and the literal's closing zero.
    QTest::newRow("garbage") << QByteArray("\x00\x01\xff garbage", 12);
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("an array") << QByteArray(R"(["lan","zh"])");
  }
  void damagedFilesReadAsDefaults() {
    QFETCH(QByteArray, content);
    const QString path = dataFile();
    // Closed before the file is overwritten, or the store's own write could replace the damaged
    // content.
    Pref::closeStore();
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    // Damaged content is not a failure to open: the call still returns true and the store starts
    // with defaults. The truncated row contains a complete "lan":"zh" yet must read "en", so
    // nothing is salvaged from a broken file.
    QVERIFY(Pref::initializeStore(_dir.path()));
    QCOMPARE(Pref::lan(), QStringLiteral("en"));
    QCOMPARE(Pref::isDarkMode(), false);
    // The store keeps working and its next write replaces the damaged file.
    Pref::setLan(QStringLiteral("zh"));
    // Forces the write now and reports whether it worked, so the reopening below reads a file that
    // is known to be written.
    QVERIFY(Pref::flush());
    reopen();
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
  }

  // The file itself is valid JSON here, so each getter must reject its own value. Nothing is
  // coerced: "yes" is not true, "9" is not 9 and the number 7 is not a language.
  void valuesOfTheWrongTypeReadAsDefaults() {
    const QString path = dataFile();
    Pref::closeStore();
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"isDarkMode":"yes","lan":7,"totalDataUsage":"9","token":{"a":1},)"
            R"("totalConnectionTime":1e300})");
    f.close();
    QVERIFY(Pref::initializeStore(_dir.path()));
    QCOMPARE(Pref::isDarkMode(), false);
    QCOMPARE(Pref::lan(), QStringLiteral("en"));
    QCOMPARE(Pref::totalDataUsage(), 0);
    QCOMPARE(Pref::totalConnectionTime(), 0);  // past any integer: not ours
    QCOMPARE(Pref::token(), QString());
  }

  void unwritableFolderStillGivesAWorkingStore() {
    Pref::closeStore();
    // A plain file takes the place of the parent folder, so creating the store folder below it
    // fails whatever rights the user running the tests has.
    QFile blocker(_dir.filePath(QStringLiteral("not-a-dir")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // False reports that the folder could not be used, but the setters and getters go on working
    // from memory.
    QVERIFY(!Pref::initializeStore(_dir.filePath(QStringLiteral("not-a-dir/store"))));
    Pref::setLan(QStringLiteral("zh"));
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
  }
};

// Runs with a QCoreApplication, so no display is needed, yet there is an event loop for the
// deferred writes. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(PrefTest)
#include "pref_test.moc"
