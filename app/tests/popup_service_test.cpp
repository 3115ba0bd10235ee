// Notices: records, placeholders, the frequency rules over a fake clock, the
// once-per-run notice run and the video cache, against the reference backend.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include "app/backend/device_service.h"
#include "app/backend/popup_notice.h"
#include "app/base/config.h"
#include "app/notices/file_cache.h"
#include "app/notices/popup_service.h"
#include "app/shell/dialog_host.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"

namespace {

// Title and content carry what the dialog must not show: two forms of the placeholder and a white
// background. noticesShowOneAtATime() checks the cleaned result.
QJsonObject notice(int id, const QString& frequency, const QJsonValue& video = QJsonValue::Null,
                   int version = 1, const QString& layout = QStringLiteral("top")) {
  return {{"id", id},
          {"title", QStringLiteral("Notice %1 {{tjm_code}}").arg(id)},
          {"content", "<p style='background-color: #FFF;color:red'>hi tjm_code</p>"},
          {"video", video},
          {"frequency", frequency},
          {"layout", layout},
          {"version", version}};
}

// Takes any JSON value and not just an array, so that a test can serve something that is no list.
QJsonObject seedWith(const QJsonValue& popups) {
  QJsonObject seed = BackendProcess::seed();
  seed.insert("popups", popups);
  return seed;
}

// On a time-out it returns from the function it stands in, so it needs a void one; see run() for
// the way round that.
#define WAIT_FOR(f) QTRY_VERIFY_WITH_TIMEOUT((f).isFinished(), 15000)

}  // namespace

// Runs the real service against a real backend, with two things replaced: the clock is _now, and
// the dialogs are answered by a responder in DialogHost that notes what it was asked to show. What
// carries over from one run to the next is the stored record of shown notices; init() clears it,
// so each test begins as a first start.
class PopupServiceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  BackendProcess _backend;
  // The service reads it through a lambda at the time of the call, so setting it moves the
  // service's clock.
  QDateTime _now;
  QStringList _shown;  // keys, in the order the presenter saw them
  // Collected over all runs of a test: run() clears _shown but not this list.
  QList<QVariantMap> _shownMaps;
  std::shared_ptr<DeviceService> _device;  // the code "abc" gives, fresh per test

  // The seed is fixed when the backend starts, so other notices need a stop and a new start. The
  // address is passed on afterwards, because it belongs to the running process.
  void startBackend(const QJsonValue& popups) {
    QVERIFY(_backend.start(seedWith(popups)));
    Config::setHostOverride(_backend.base());
  }

  // Notice dialogs that the user closes at once.
  void recordShownNotices() {
    // Stays installed across tests, so a test that sets its own responder must call this again at
    // the end.
    DialogHost::instance().setResponder([this](const DialogRequest& r) -> std::optional<QVariant> {
      const QVariantMap n = r.params().value("notice").toMap();
      // Aborts at once: the service has no reason to ask for another kind of dialog here.
      if (r.component() != QStringLiteral("PopupDialog")) qFatal("unexpected dialog");
      _shown << n.value("key").toString();
      _shownMaps << n;
      // An empty QVariant is still an answer and closes the dialog; std::nullopt would leave it
      // open.
      return QVariant();
    });
  }

  // One start of the app: a fresh run of the service on the fake clock.
  QStringList run() {
    _shown.clear();
    // A service shows its notices once in its life, so each simulated start needs a new one.
    // Memory between starts is in the store alone.
    PopupService service(_device, [this] { return _now; });
    auto f = service.showIfNeeded();
    // The lambda gives the macro a void function to return from, since run() itself returns a
    // list.
    [&] { WAIT_FOR(f); }();
    return _shown;
  }

 private slots:
  void initTestCase() {
    QVERIFY(BackendProcess::available());
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    FileCache::setBaseFolder(_dir.filePath(QStringLiteral("cache")));
    // Set before any test, so no dialog waits for a user who is not there.
    recordShownNotices();
  }
  void cleanupTestCase() {
    // The responder holds a pointer to this object and must not outlive it.
    DialogHost::instance().setResponder({});
    Pref::closeStore();
  }
  void init() {
    Pref::box()->clear();
    _device = std::make_shared<DeviceService>(
        [] { return std::optional<QString>(QStringLiteral("abc")); });
    // Nine in the morning leaves room for a later hour on the same date. The tests name this day
    // as 2024-05-01.
    _now = QDateTime(QDate(2024, 5, 1), QTime(9, 0));
    _shownMaps.clear();
  }
  // Runs after failed tests too, so the next one does not talk to an old backend.
  void cleanup() {
    _backend.stop();
    Config::setHostOverride({});
  }

  void record_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("layout");  // as shown
    // Missing fields are no error: id and version count as 0, hence the key "0_0".
    QTest::newRow("empty object: defaults") << "{}" << true << "0_0"
                                            << "top";
    QTest::newRow("nulls")
        << R"({"id":null,"title":null,"video":null,"frequency":null,"version":null})" << true
        << "0_0"
        << "top";
    QTest::newRow("side with video")
        << R"({"id":12,"version":3,"layout":"side","video":"v.mp4"})" << true << "12_3"
        << "side";
    // An empty address counts as no video, so the layout falls back to top.
    QTest::newRow("side without video is top")
        << R"({"id":1,"layout":"side","video":""})" << true << "1_0"
        << "top";
    QTest::newRow("wrap with video") << R"({"layout":"wrap","video":"v"})" << true << "0_0"
                                     << "wrap";
    QTest::newRow("unknown layout is top") << R"({"layout":"grid","video":"v"})" << true << "0_0"
                                           << "top";
    // Null is accepted as missing, but a value of the wrong type makes the record unusable, even
    // if the text could be read as a number.
    QTest::newRow("id as text") << R"({"id":"12"})" << false << ""
                                << "";
    QTest::newRow("fractional version") << R"({"version":1.5})" << false << ""
                                        << "";
    QTest::newRow("title not text") << R"({"title":5})" << false << ""
                                    << "";
    QTest::newRow("layout not text") << R"({"layout":["wrap"]})" << false << ""
                                     << "";
    QTest::newRow("not an object") << R"("notice")" << false << ""
                                   << "";
  }
  void record() {
    QFETCH(QString, json);
    QFETCH(bool, usable);
    QFETCH(QString, key);
    QFETCH(QString, layout);
    // QJsonDocument takes an object or an array at the top level. The brackets let the row with a
    // bare text through the parser, so that fromJson() is what refuses it.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json.toUtf8() + "]");
    const auto n = PopupNotice::fromJson(doc.array().first());
    QCOMPARE(n.has_value(), usable);
    // One unusable element empties the whole list.
    const QJsonArray list{QJsonObject{{"id", 1}}, doc.array().first()};
    // The first element is good in every row, so the size is 2 or 0 and not 1.
    QCOMPARE(PopupNotice::listFromJson(list).size(), usable ? 2 : 0);
    if (!n) return;
    QCOMPARE(n->key(), key);
    // The fallback to top is read from what the dialog is given, not from the record's own field.
    QCOMPARE(n->toVariant({}).value("layout").toString(), layout);
  }

  void placeholders_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("double braces") << "Code: {{tjm_code}}"
                                   << "P3MXYT"
                                   << "Code: P3MXYT";
    // The bare word is part of the other forms, so order matters in the replacement: taking it
    // first would turn {{tjm_code}} into {{AB}}.
    QTest::newRow("every form") << "{tjm_code} [tjm_code] tjm_code {{tjm_code}}"
                                << "AB"
                                << "AB AB AB AB";
    // With an empty code the placeholder stays, rather than leaving a gap in the sentence.
    QTest::newRow("no code leaves it as written") << "Code: {{tjm_code}}"
                                                  << ""
                                                  << "Code: {{tjm_code}}";
    QTest::newRow("no placeholder") << "Hello"
                                    << "AB"
                                    << "Hello";
  }
  void placeholders() {
    QFETCH(QString, text);
    QFETCH(QString, code);
    QFETCH(QString, shown);
    PopupNotice n;
    n.title = text;
    n.content = text;
    QCOMPARE(n.displayTitle(code), shown);
    QCOMPARE(n.displayContent(code), shown);
  }

  void whiteBackgroundsAreRemoved_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("shown");
    // The whole declaration goes with its semicolon, and the others in the same style stay.
    QTest::newRow("short hex") << "<p style=\"background:#fff;color:red\">x</p>"
                               << "<p style=\"color:red\">x</p>";
    // Covers upper case, a space before the colon and a missing semicolon at the end.
    QTest::newRow("long hex, any case") << "<p style='BACKGROUND-COLOR : #FFFFFF'>x</p>"
                                        << "<p style=''>x</p>";
    QTest::newRow("name") << "<span style=\"background-color: white; \">x</span>"
                          << "<span style=\" \">x</span>";
    QTest::newRow("rgba with alpha 1") << "<p style='background: rgba(255, 255, 255, 1.0);'>x</p>"
                                       << "<p style=''>x</p>";
    // The colour begins with fff but is yellow; a match on the short form would cut it and leave
    // "e00" behind.
    QTest::newRow("other colours stay") << "<p style='background:#fffe00'>x</p>"
                                        << "<p style='background:#fffe00'>x</p>";
    // Half transparent white lets the dialog's own colour through, so it is not treated as a white
    // background.
    QTest::newRow("translucent white stays") << "<p style='background:rgba(255,255,255,0.5)'>x</p>"
                                             << "<p style='background:rgba(255,255,255,0.5)'>x</p>";
  }
  void whiteBackgroundsAreRemoved() {
    QFETCH(QString, content);
    QFETCH(QString, shown);
    PopupNotice n;
    n.content = content;
    // An empty code is passed: the removal does not depend on there being one.
    QCOMPARE(n.displayContent({}), shown);
  }

  void isDue_data() {
    QTest::addColumn<QString>("frequency");
    QTest::addColumn<QString>("lastShown");  // "" = never
    QTest::addColumn<bool>("due");
    // Dates are compared as ISO text; the second is one day before the first.
    const QString today = QStringLiteral("2024-05-01"), before = QStringLiteral("2024-04-30");
    QTest::newRow("once, never") << "once"
                                 << "" << true;
    QTest::newRow("once, today") << "once" << today << false;
    QTest::newRow("once, long ago") << "once" << before << false;
    QTest::newRow("daily, never") << "daily"
                                  << "" << true;
    QTest::newRow("daily, today") << "daily" << today << false;
    // The same stored date as in the "once" row above, with the opposite result: a daily notice
    // looks at which day it was, "once" just at whether there is a date.
    QTest::newRow("daily, yesterday") << "daily" << before << true;
    QTest::newRow("always, today") << "always" << today << true;
    // An unknown frequency falls on the careful side and shows a single time.
    QTest::newRow("other text acts as once") << "weekly" << before << false;
    QTest::newRow("other text, never") << "weekly"
                                       << "" << true;
  }
  void isDue() {
    QFETCH(QString, frequency);
    QFETCH(QString, lastShown);
    QFETCH(bool, due);
    PopupNotice n;
    n.frequency = frequency;
    // A test row cannot leave a column out, so the empty text stands for "never" and becomes
    // nullopt here.
    const auto last = lastShown.isEmpty() ? std::nullopt : std::optional<QString>(lastShown);
    QCOMPARE(PopupService::isDue(n, last, QStringLiteral("2024-05-01")), due);
  }

  // Starts of the app over days, with a sign-out, against the backend.
  void frequencyRulesOverRuns() {
    startBackend(QJsonArray{notice(1, "once"), notice(2, "daily"), notice(3, "always"),
                            notice(4, "weekly")});
    struct Step {
      const char* what;
      // Counted from the first step, not from the one before: both steps with 1 are on 2024-05-02.
      int dayOffset;
      bool signOutFirst;
      QStringList shown;
    };
    // On the same day "always" alone comes back, and the next day the daily one joins it. Signing
    // out clears the record of what was shown, so the last step looks like the first one although
    // the day has not changed.
    const QList<Step> steps{
        {"first run", 0, false, {"1_1", "2_1", "3_1", "4_1"}},
        {"same day", 0, false, {"3_1"}},
        {"same day, late evening", 0, false, {"3_1"}},
        {"next day", 1, false, {"2_1", "3_1"}},
        {"after sign-out", 1, true, {"1_1", "2_1", "3_1", "4_1"}},
    };
    // Kept aside, as _now is overwritten in every step. The evening step adds 14 hours to 9:00,
    // which makes 23:00 and so still the same date.
    const QDateTime start = _now;
    for (const Step& s : steps) {
      _now = start.addDays(s.dayOffset)
                 .addSecs(QByteArray(s.what).contains("evening") ? 14 * 3600 : 0);
      if (s.signOutFirst) Pref::clearAuthData();
      QCOMPARE(run(), s.shown);
    }
    // The sign-out removed the date of the first run; the one found here was written by the last
    // step.
    QCOMPARE(Pref::popupShown().value("1_1"), QStringLiteral("2024-05-02"));
  }

  // The key joins id and version, so version 2 is looked up as "7_2", for which no date is stored.
  void raisedVersionShowsAgain() {
    startBackend(QJsonArray{notice(7, "once", QJsonValue::Null, 1)});
    QCOMPARE(run(), QStringList{"7_1"});
    QCOMPARE(run(), QStringList{});
    _backend.stop();
    startBackend(QJsonArray{notice(7, "once", QJsonValue::Null, 2)});
    QCOMPARE(run(), QStringList{"7_2"});
  }

  // The date is stored before the dialog shows; the next notice waits for
  // the previous dialog to close.
  void noticesShowOneAtATime() {
    startBackend(QJsonArray{notice(1, "once"), notice(2, "once")});
    bool storedFirst = true;
    // Replaces the shared responder by one that leaves dialogs open. It refers to local variables,
    // so recordShownNotices() has to take its place before this function ends.
    DialogHost::instance().setResponder([&](const DialogRequest& r) -> std::optional<QVariant> {
      const QVariantMap n = r.params().value("notice").toMap();
      _shown << n.value("key").toString();
      _shownMaps << n;
      // Read while the dialog is being requested, which is the one moment that proves the order.
      // The && keeps an early failure from being covered by a later success.
      storedFirst = storedFirst && Pref::popupShown().value(n.value("key").toString()) ==
                                       QStringLiteral("2024-05-01");
      return std::nullopt;  // stays open until the test closes it
    });
    // run() cannot be used here: it waits for the end, and these dialogs stay open until the test
    // closes them.
    PopupService service(_device, [this] { return _now; });
    _shown.clear();
    auto f = service.showIfNeeded();
    QTRY_COMPARE(_shown, QStringList{"1_1"});
    QCOMPARE(Pref::popupShown().value("1_1"), QStringLiteral("2024-05-01"));
    QTest::qWait(50);
    QCOMPARE(_shown, QStringList{"1_1"});
    // The one pending is the open dialog itself; the second notice has not even been requested
    // yet.
    QCOMPARE(DialogHost::instance().pendingCount(), 1);
    DialogHost::instance().current()->finish();
    QTRY_COMPARE(_shown, (QStringList{"1_1", "2_1"}));
    // The future covers the dialogs too and stays open as long as the last one does.
    QVERIFY(!f.isFinished());
    DialogHost::instance().current()->finish();
    WAIT_FOR(f);
    QVERIFY(storedFirst);
    // What the dialog gets: the code in place of the placeholders, no white background.
    QCOMPARE(_shownMaps.first().value("title").toString(), QStringLiteral("Notice 1 P3MXYT"));
    QCOMPARE(_shownMaps.first().value("content").toString(),
             QStringLiteral("<p style='color:red'>hi P3MXYT</p>"));
    recordShownNotices();
  }

  void runsOncePerRun() {
    startBackend(QJsonArray{notice(3, "always")});
    PopupService service(_device, [this] { return _now; });
    _shown.clear();
    auto first = service.showIfNeeded();
    auto second = service.showIfNeeded();
    // Checked before the event loop has run again: the second call returns a finished future at
    // once and does not join the first.
    QVERIFY(second.isFinished());
    WAIT_FOR(first);
    QCOMPARE(_shown, QStringList{"3_1"});
    // The second call did not fetch either, so the guard comes before the request.
    QCOMPARE(_backend.count("GET /api/popups"), 1);
  }

  void failedFetchShowsNothing_data() {
    QTest::addColumn<QJsonValue>("popups");
    QTest::newRow("not a list") << QJsonValue(QJsonObject{{"id", 1}});
    // Notice 1 is sound and due, yet it is not shown, because the bad id next to it empties the
    // list.
    QTest::newRow("one bad element")
        << QJsonValue(QJsonArray{notice(1, "once"), QJsonObject{{"id", "2"}}});
  }
  void failedFetchShowsNothing() {
    QFETCH(QJsonValue, popups);
    startBackend(popups);
    QCOMPARE(run(), QStringList{});
  }

  void noBackendShowsNothing() {
    // An address with no backend behind it: the failed request must end the run normally, without
    // a dialog.
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:9"));
    QCOMPARE(run(), QStringList{});
  }

  // The video folder follows the notices: kept and fetched for those that
  // may still show, pruned of the rest; an empty list changes nothing.
  void videoCacheFollowsTheNotices() {
    FileCache& videos = FileCache::popupVideos();
    const QString dir = *videos._cacheDir();
    // A file that belongs to no notice and so tells whether the folder was pruned.
    QFile stale(QDir(dir).filePath(QStringLiteral("stale.mp4")));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();

    startBackend(QJsonArray{});
    QCOMPARE(run(), QStringList{});
    // An empty list must not clear the folder.
    QVERIFY(QFile::exists(stale.fileName()));
    _backend.stop();

    // The backend's address is only known once it runs: seed "{base}".
    const QString video = QStringLiteral("{base}/media/notice-sample.avi");
    // Its notice is "once" and gets a date in the store below, so it cannot show again and its
    // video is not worth fetching.
    const QString spent = QStringLiteral("{base}/media/spent.avi");
    startBackend(QJsonArray{notice(1, "daily", video, 1, "wrap"), notice(2, "once", spent)});
    // Read, extended and written back, because the setter stores the whole map.
    auto shown = Pref::popupShown();
    shown.insert(QStringLiteral("2_1"), QStringLiteral("2024-04-01"));
    Pref::setPopupShown(shown);
    QCOMPARE(run(), QStringList{"1_1"});
    // The address as the notice has it after the backend has filled in {base}; the cache finds its
    // files by it.
    const QString address = _backend.base() + QStringLiteral("/media/notice-sample.avi");
    // The download may go on after the run has finished, so it is polled for.
    QTRY_VERIFY_WITH_TIMEOUT(videos.cachedFile(address).has_value(), 15000);
    // Checked after the wait, when the cache has dealt with the new list.
    QVERIFY(!QFile::exists(stale.fileName()));
    QCOMPARE(_backend.count("GET /media/spent.avi"), 0);
    // The responder answers without building a player, so the single request is the cache's own.
    QCOMPARE(_backend.count("GET /media/notice-sample.avi"), 1);
    // The player then reads the file from disk.
    QCOMPARE(PopupService(_device).videoSource(address),
             QUrl::fromLocalFile(*videos.cachedFile(address)));
  }
};

QTEST_MAIN(PopupServiceTest)
#include "popup_service_test.moc"
