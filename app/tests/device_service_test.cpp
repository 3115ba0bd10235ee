// Device identity, code and the once-per-run report against the reference backend.
#include <sqlite3.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/backend/device_service.h"
#include "app/backend/user_model.h"
#include "app/base/config.h"
#include "app/platform/device_values.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"

namespace {

// The reports the backend stored, one map of field -> value (null fields left out) per report.
QList<QVariantMap> storedReports(const QString& dbPath) {
  QList<QVariantMap> out;
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when opening fails, so the error path closes it too.
  // Read-only access keeps this helper from changing the database that the backend process writes.
  if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT device_id, device_name, os_version, platform, language, user_id FROM device_reports "
      "ORDER BY id",
      -1, &st, nullptr);
  // The names stand in the same order as the SELECT columns, because the loop uses one index for
  // both. Adding a column means changing the query, this array and the bound of 6 together.
  const char* names[] = {"device_id", "device_name", "os_version",
                         "platform",  "language",    "user_id"};
  // A failed prepare leaves the statement null, so the loop is skipped and the caller gets an
  // empty list, which its size check then reports.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    QVariantMap row;
    for (int i = 0; i < 6; ++i) {
      // Leaving the key out, rather than storing an empty string, lets reportOncePerRun tell a
      // signed-out report by contains("user_id").
      if (sqlite3_column_type(st, i) == SQLITE_NULL) continue;
      row.insert(names[i],
                 QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
    }
    out << row;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

// All tests share one preference store on disk, opened once and emptied before each test. Each
// test gets a new DeviceService, which stands for a new run of the app, so anything the service
// remembers for a run starts fresh. The backend is started just by the test that needs it and is
// stopped in cleanup.
class DeviceServiceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _store;
  BackendProcess _backend;
  std::optional<QString> _machine;         // what the machine identifier source says
  std::unique_ptr<DeviceService> _device;  // a fresh one (a new run) per test

 private slots:
  void initTestCase() { QVERIFY(Pref::initializeStore(_store.path())); }

  void init() {
    Pref::box()->clear();
    _machine.reset();
    // The lambda reads _machine when the service calls it, not when the service is built, so a
    // test can change the machine id after this point.
    _device = std::make_unique<DeviceService>([this] { return _machine; });
  }

  // Qt Test runs this after a failed test as well, so a host override or a running backend does
  // not leak into the next one.
  void cleanup() {
    _backend.stop();
    Config::setHostOverride({});
    _device.reset();
  }

  void codeFrom_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("code");
    QTest::newRow("abc") << "abc"
                         << "P3MXYT";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("unicode") << "设备-1"
                             << "";
    QTest::newRow("install id") << "0123456789abcdef0123456789abcdef"
                                << "";
  }
  // A row with an empty code column skips the exact comparison and checks just the shape and that
  // a second call gives the same code.
  void codeFrom() {
    QFETCH(QString, id);
    QFETCH(QString, code);
    const QString got = DeviceService::_codeFrom(id);
    if (!code.isEmpty()) QCOMPARE(got, code);
    // The pattern allows six characters and leaves out 0, 1, I, L and O.
    QVERIFY2(QRegularExpression(QStringLiteral("^[2-9A-HJKMNP-Z]{6}$")).match(got).hasMatch(),
             qPrintable(got));
    QCOMPARE(DeviceService::_codeFrom(id), got);
  }

  void installIdIsMadeOnceAndKept() {
    const QString installBefore = Pref::installId();
    const QString id = _device->_deviceId();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(),
             qPrintable(id));
    // init() clears the store, so there may be no install id yet; the comparison applies when one
    // was already there.
    if (!installBefore.isEmpty()) QCOMPARE(id, installBefore);
    // Survives a restart and a sign-out.
    Pref::clearAuthData();
    // Closing the store and opening it again from the same folder makes the id come back from
    // disk. It has to match the one made before clearAuthData().
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_store.path()));
    QCOMPARE(_device->_deviceId(), id);
    QCOMPARE(_device->ensureTjmCode(), DeviceService::_codeFrom(id));
  }

  void machineIdWins() {
    _machine = QStringLiteral("abc");
    QCOMPARE(_device->_deviceId(), QStringLiteral("abc"));
    QCOMPARE(_device->ensureTjmCode(), QStringLiteral("P3MXYT"));
    // The code is kept for the run.
    _machine = QStringLiteral("other");
    QCOMPARE(_device->ensureTjmCode(), QStringLiteral("P3MXYT"));
    // An empty machine id counts as none.
    _machine = QString();
    QCOMPARE(_device->_deviceId().size(), 32);
  }

  void platformValuesAreReal() {
    QVERIFY(!device_values::computerName().empty());
    QVERIFY(!device_values::userName().empty());
    QVERIFY(!device_values::osProductName().empty());
    // When the system has a machine id, the app's id is derived from it, never the raw one.
    if (const auto id = device_values::machineId()) {
      QCOMPARE(id->size(), size_t(32));
      QCOMPARE(device_values::machineId(), id);
    }
  }

  void reportOncePerRun_data() {
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed out") << false;
    QTest::newRow("signed in") << true;
  }
  void reportOncePerRun() {
    QFETCH(bool, signedIn);
    if (!BackendProcess::available())
      QSKIP("the reference backend is not built (VELMORA_BUILD_TOOLS=OFF)");
    QVERIFY(_backend.start(BackendProcess::seed()));
    Config::setHostOverride(_backend.base());
    _machine = QStringLiteral("machine-1");
    Pref::setLan(QStringLiteral("zh"));
    if (signedIn)
      Pref::setUserModel(UserModel(QStringLiteral("7"), {.email = QStringLiteral("a@b.c")}));

    auto first = _device->report();
    auto second = _device->report();
    // Checked before the event loop has had a chance to run, so the second call must return a
    // finished future instead of waiting for the first request.
    QVERIFY(second.isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(first.isFinished(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count("POST /api/device/report"), 1, 15000);
    // The count has already reached 1. The extra 200 ms gives a duplicate request time to arrive
    // before the count is checked again.
    QTest::qWait(200);
    QCOMPARE(_backend.count("POST /api/device/report"), 1);

    const auto reports = storedReports(_backend.dbPath());
    QCOMPARE(reports.size(), 1);
    const QVariantMap r = reports.first();
    QCOMPARE(r.value("device_id").toString(), QStringLiteral("machine-1"));
    QCOMPARE(r.value("platform").toString(), QString::fromStdString(device_values::platformName()));
    QCOMPARE(r.value("language").toString(), QStringLiteral("zh"));
    QCOMPARE(r.value("os_version").toString(),
             QString::fromStdString(device_values::osProductName()));
    QCOMPARE(r.value("device_name").toString(),
             QString::fromStdString(device_values::computerName()));
    QCOMPARE(r.contains("user_id"), signedIn);
    if (signedIn) QCOMPARE(r.value("user_id").toString(), QStringLiteral("7"));
  }

  void reportFailureIsQuiet() {
    // Port 1 on the loopback address plays the unreachable backend. The test asks for no more than
    // a future that finishes within 15 seconds, and does not look at a result.
    Config::setHostOverride(QStringLiteral("http://127.0.0.1:1"));
    auto f = _device->report();
    QTRY_VERIFY_WITH_TIMEOUT(f.isFinished(), 15000);
  }
};

QTEST_GUILESS_MAIN(DeviceServiceTest)
#include "device_service_test.moc"
