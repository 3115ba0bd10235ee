// The update check: version comparison, the record, and checkAndPrompt's
// rules (optional, forced, postponed by day) against the reference backend.
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "app/backend/app_update.h"
#include "app/base/app_info.h"
#include "app/base/config.h"
#include "app/notices/update_service.h"
#include "app/shell/dialog_host.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"

namespace {

// Spins the event loop until the future finishes. On timeout the macro returns from the function
// it is used in, so use it directly in a test slot, not in a helper that returns a value.
#define WAIT_FOR(f) QTRY_VERIFY_WITH_TIMEOUT((f).isFinished(), 15000)

// Replaces only the "app_version" entry of the standard seed, so the rest of the backend's data
// stays as other tests know it.
QJsonObject seedWith(const QJsonObject& windows) {
  QJsonObject seed = BackendProcess::seed();
  seed.insert("app_version", QJsonObject{{"windows", windows}});
  return seed;
}

// The "{base}" in the URL is expected to reach the dialog as the backend's own address, and the
// blank line and padding in the notes are there to be dropped: dialogGetsTheOffer expects exactly
// "One" and "Two".
QJsonObject version(const QString& v, bool forced = false) {
  return {{"version", v},
          {"download_url", "{base}/download"},
          {"notes", "One\n\n  Two  \n"},
          {"force_update", forced}};
}

}  // namespace

class UpdateServiceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  BackendProcess _backend;
  // Read through the clock lambda at each call, so a test can move time between two runs by
  // assigning here.
  QDateTime _now;
  // Dialogs shown since init(); run() compares it before and after a check.
  int _offered = 0;
  QVariantMap _lastOffer;
  QString _lastCurrent;
  // Unset gives the service an empty answer, true means later, false means update now.
  std::optional<bool> _answer;  // what the user chooses in the dialog

  // The mode goes into the environment before start(), so that a backend started here can pick it
  // up. The host override follows, as it needs the base address of the started backend.
  void startBackend(const QJsonObject& seed, const QString& mode = QStringLiteral("seed")) {
    qputenv("VELMORA_BACKEND_APP_VERSION", mode.toUtf8());
    QVERIFY(_backend.start(seed));
    Config::setHostOverride(_backend.base());
  }

  // The running version 1.2.0 build 3, on the test's clock.
  UpdateService::Options options() {
    // Build 3 matters in offers_data: "1.2.0+4" counts as newer than this, plain "1.2.0" does not.
    return {QStringLiteral("1.2.0"), QStringLiteral("3"), [this] { return _now; }};
  }

  // One start of the app: true when the dialog was shown.
  bool run() {
    // Each run builds a new service, because one service checks only once (see runsOncePerRun).
    // What carries over between runs is the Pref store, as after a real restart. The service stays
    // alive until the wait ends.
    const int before = _offered;
    UpdateService service(options());
    auto f = service.checkAndPrompt();
    const bool finished = QTest::qWaitFor([&] { return f.isFinished(); }, 15000);
    return finished && _offered > before;
  }

 private slots:
  void initTestCase() {
    QVERIFY(BackendProcess::available());
    // The store lives in a temporary directory, so postponements written here never touch the
    // user's own settings.
    QVERIFY(Pref::initializeStore(_dir.path()));
    // Stands in for the user for the whole suite. It reads the members at call time, so a test
    // sets _answer before run() and reads _lastOffer after it.
    DialogHost::instance().setResponder([this](const DialogRequest& r) -> std::optional<QVariant> {
      if (r.component() != QStringLiteral("UpdateDialog")) qFatal("unexpected dialog");
      ++_offered;
      _lastOffer = r.params().value("update").toMap();
      _lastCurrent = r.params().value("currentVersion").toString();
      // The returned optional holds a value in both cases; with no choice made, that value is an
      // invalid QVariant.
      return _answer ? QVariant(*_answer) : QVariant();
    });
  }
  void cleanupTestCase() {
    // The responder captures this object, so it is removed before the object goes away.
    DialogHost::instance().setResponder({});
    qunsetenv("VELMORA_BACKEND_APP_VERSION");
    Pref::closeStore();
  }
  // Runs before each test and each data row. _lastOffer keeps its old content, so read it only
  // after an offer has been confirmed. The date set here matches the "2024-05-01" in the stored
  // postponements below.
  void init() {
    Pref::box()->clear();
    _now = QDateTime(QDate(2024, 5, 1), QTime(10, 0));
    _answer.reset();
    _offered = 0;
  }
  // Also runs after tests that started no backend, such as isNewer, or that already stopped it, so
  // stop() has to accept both.
  void cleanup() {
    _backend.stop();
    Config::setHostOverride({});
  }

  void runningVersionComesFromTheBuild() {
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                .match(AppInfo::version())
                .hasMatch());
    const UpdateService service;
    QCOMPARE(service.currentVersion(), AppInfo::version());
    QCOMPARE(service.currentBuild(), AppInfo::buildNumber());
  }

  void isNewer_data() {
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("build");
    QTest::addColumn<bool>("newer");
    // Parts compare as numbers: as text, "10" would sort before "9".
    QTest::newRow("1.2.10 > 1.2.9") << "1.2.10"
                                    << "1.2.9"
                                    << "0" << true;
    QTest::newRow("1.2.9 < 1.2.10") << "1.2.9"
                                    << "1.2.10"
                                    << "0" << false;
    // Missing positions count as 0.
    QTest::newRow("1.2 == 1.2.0") << "1.2"
                                  << "1.2.0"
                                  << "0" << false;
    QTest::newRow("1.3 > 1.2.99") << "1.3"
                                  << "1.2.99"
                                  << "0" << true;
    QTest::newRow("only four positions count") << "1.2.3.4.5"
                                               << "1.2.3.4.9"
                                               << "0" << false;
    QTest::newRow("fourth position counts") << "1.2.3.5"
                                            << "1.2.3.4"
                                            << "0" << true;
    // The build after "+" decides only when the version numbers are equal.
    QTest::newRow("build: 1.2.0+5 vs build 4") << "1.2.0+5"
                                               << "1.2.0"
                                               << "4" << true;
    QTest::newRow("build: 1.2.0+4 vs build 4") << "1.2.0+4"
                                               << "1.2.0"
                                               << "4" << false;
    QTest::newRow("build: 1.2.3+7 vs build 6") << "1.2.3+7"
                                               << "1.2.3"
                                               << "6" << true;
    QTest::newRow("no remote build is never newer") << "1.2.3"
                                                    << "1.2.3"
                                                    << "0" << false;
    // A local build that can't be read must not block the update: remote build 1 still wins.
    QTest::newRow("local build not a number") << "1.2.3+1"
                                              << "1.2.3"
                                              << "x" << true;
    QTest::newRow("remote build not a number") << "1.2.3+beta"
                                               << "1.2.3"
                                               << "0" << false;
    // The lower version number settles it, so build 99 is not considered.
    QTest::newRow("older core with a big build") << "1.1.9+99"
                                                 << "1.2.0"
                                                 << "0" << false;
    QTest::newRow("blanks around parts") << " 2 . 0 "
                                         << "1.9"
                                         << "0" << true;
    QTest::newRow("malformed: words") << "latest"
                                      << "1.2.0"
                                      << "0" << false;
    QTest::newRow("malformed: empty") << ""
                                      << "1.2.0"
                                      << "0" << false;
    QTest::newRow("malformed: only points") << "..."
                                            << "0.1.0"
                                            << "0" << false;
    // The number exceeds even 64 bits; it must not wrap or saturate into a huge version that gets
    // offered.
    QTest::newRow("malformed: too large a number") << "99999999999999999999"
                                                   << "1.0"
                                                   << "0" << false;
    // "1.x.5" reads as 1.0.5, which is above 1.0.4.
    QTest::newRow("non-numeric parts read as 0") << "1.x.5"
                                                 << "1.0.4"
                                                 << "0" << true;
  }
  void isNewer() {
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(QString, build);
    QFETCH(bool, newer);
    AppUpdate update;
    update.version = remote;
    QCOMPARE(update.isNewerThan(local, build), newer);
  }

  void record_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("forced");
    QTest::newRow("complete")
        << R"({"version":"1.3.0","download_url":"u","notes":"n","force_update":true})" << true
        << true;
    QTest::newRow("force as 1") << R"({"version":"1","download_url":"u","force_update":1})" << true
                                << true;
    QTest::newRow("force as text is not forced")
        << R"({"version":"1","download_url":"u","force_update":"1"})" << true << false;
    QTest::newRow("number version read as text")
        << R"({"version":2,"download_url":"u"})" << true << false;
    // Without a usable record the "forced" column is not compared, so its value here has no
    // effect.
    QTest::newRow("no version") << R"({"download_url":"u"})" << false << false;
    QTest::newRow("null url") << R"({"version":"1","download_url":null})" << false << false;
  }
  void record() {
    QFETCH(QString, json);
    QFETCH(bool, usable);
    QFETCH(bool, forced);
    const auto u = AppUpdate::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    QCOMPARE(u.has_value(), usable);
    if (u) QCOMPARE(u->forceUpdate, forced);
  }

  void dialogGetsTheOffer() {
    startBackend(seedWith(version("1.3.0+9")));
    QVERIFY(run());
    QCOMPARE(_lastCurrent, QStringLiteral("1.2.0"));
    // The build suffix "+9" is cut off for display.
    QCOMPARE(_lastOffer.value("versionCore").toString(), QStringLiteral("1.3.0"));
    QCOMPARE(_lastOffer.value("notes").toStringList(), (QStringList{"One", "Two"}));
    QCOMPARE(_lastOffer.value("downloadUrl").toString(), _backend.base() + "/download");
    QCOMPARE(_lastOffer.value("forceUpdate").toBool(), false);
  }

  // What the backend says decides whether anything is offered.
  void offers_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("offered");
    // The seeded 9.0.0 would be offered if the mode did not suppress it.
    QTest::newRow("none published") << "none"
                                    << "9.0.0" << false;
    QTest::newRow("optional") << "optional"
                              << "1.3.0" << true;
    // The seed itself says force_update false; the flag checked in offers() comes from the mode.
    QTest::newRow("forced") << "forced"
                            << "1.3.0" << true;
    QTest::newRow("same version") << "optional"
                                  << "1.2.0" << false;
    QTest::newRow("same version, newer build") << "optional"
                                               << "1.2.0+4" << true;
    QTest::newRow("malformed version") << "optional"
                                       << "new!" << false;
  }
  void offers() {
    QFETCH(QString, mode);
    QFETCH(QString, remote);
    QFETCH(bool, offered);
    startBackend(seedWith(version(remote)), mode);
    QCOMPARE(run(), offered);
    if (offered)
      QCOMPARE(_lastOffer.value("forceUpdate").toBool(), mode == QStringLiteral("forced"));
  }

  void brokenRepliesOfferNothing() {
    startBackend(seedWith(QJsonObject{{"version", "9.0.0"}}));  // no download_url
    QVERIFY(!run());
    _backend.stop();
    // With the backend stopped, the address points to a loopback port this test does not serve, so
    // the check covers a failed connection rather than a bad record.
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:9"));
    QVERIFY(!run());
  }

  void laterPostponesForTheDay() {
    startBackend(seedWith(version("1.3.0")));
    _answer = true;  // "update_later"
    QVERIFY(run());
    // The stored form is the full version, a bar, and the local day of the choice.
    QCOMPARE(Pref::skippedUpdate(), std::optional<QString>(QStringLiteral("1.3.0|2024-05-01")));
    _answer.reset();
    QVERIFY2(!run(), "offered again the same day");
    _now = _now.addSecs(13 * 3600);  // 23:00, still the same day
    QVERIFY(!run());
    // Now 2 May, 23:00: the stored day no longer matches, so the same version is offered again.
    _now = _now.addDays(1);
    QVERIFY2(run(), "not offered the next day");
  }

  void newerVersionThanThePostponedOneIsOffered() {
    // Same day as _now, so only the different version can lift the postponement.
    Pref::setSkippedUpdate(QStringLiteral("1.3.0|2024-05-01"));
    startBackend(seedWith(version("1.4.0")));
    QVERIFY(run());
  }

  void forcedIgnoresThePostponement() {
    // Version and day both match the offer, so the force flag alone makes the dialog appear.
    Pref::setSkippedUpdate(QStringLiteral("1.3.0|2024-05-01"));
    startBackend(seedWith(version("1.3.0", true)));
    QVERIFY(run());
    QCOMPARE(_lastOffer.value("forceUpdate").toBool(), true);
  }

  void updateNowStoresNothing() {
    startBackend(seedWith(version("1.3.0")));
    _answer = false;  // "update_now" on an optional update
    QVERIFY(run());
    QCOMPARE(Pref::skippedUpdate(), std::nullopt);
    // With nothing stored, the next start on the same day offers the update again.
    QVERIFY(run());
  }

  void runsOncePerRun() {
    startBackend(seedWith(version("1.3.0")));
    UpdateService service(options());
    auto first = service.checkAndPrompt();
    auto second = service.checkAndPrompt();
    // Checked before the event loop runs: the second call must return a finished future at once,
    // not wait for or join the first. One dialog and one request confirm that it did no work.
    QVERIFY(second.isFinished());
    WAIT_FOR(first);
    QCOMPARE(_offered, 1);
    QCOMPARE(_backend.count("GET /api/app-version"), 1);
  }
};

// Supplies main() with an application object and event loop. The .moc include after it is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(UpdateServiceTest)
#include "update_service_test.moc"
