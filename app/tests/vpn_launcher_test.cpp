// The launcher's rules with scripted children (files, generations, events,
// exits, failures, the diagnostic log), then real programs: the china mode end
// to end with the test stand-in of the Psiphon program, and the repair of a
// proxy left behind by an app killed while connected. Runs inside
// with-desktop-session, so the real GNOME store is there for the last two.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "app/base/app_clock.h"
#include "app/connection/ovpn_config_writer.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/platform/linux/linux_proxy_stores.h"
#include "app/store/pref.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/support/scripted_child.h"

namespace {

// Upper limit in milliseconds for waits that end as soon as their condition holds, so a passing
// run rarely spends it; only a hanging child or process costs the full 20 seconds.
constexpr int kWaitMs = 20000;

// A file that cannot be opened reads as a null string, which compares equal to the text of an
// empty file. A test that must tell the two apart checks QFile::exists as well.
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A backend with its stages, reports and failures recorded.
struct Recorder {
  // The lists are declared before the backend, so they are built first and destroyed last: a
  // callback that arrives while the backend is torn down still finds them.
  QList<ConnectionState> stages;
  QList<VpnStatusData> reports;
  QList<VpnFailure> failures;
  ProcessVpnBackend backend;
  // The callbacks capture this, so a Recorder has to stay where it was built; a moved or copied
  // one would leave them writing to the old object.
  explicit Recorder(std::shared_ptr<VpnProcesses> processes)
      : backend(
            std::move(processes), [this](ConnectionState s) { stages << s; },
            [this](const VpnStatusData& r) { reports << r; }) {
    backend.onFailure = [this](VpnFailure f) { failures << f; };
  }
};

// Returns the value in GVariant text form, so strings keep their single quotes ('manual') and
// numbers come bare (3128). If the tool cannot be started, the result is empty.
QString gsettings(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// host:port the GNOME settings point at, or "" when the proxy is off.
QString gnomePointedAt() {
  // Any other mode, 'auto' and 'none' alike, counts as off here. With 'manual' the http entry
  // alone stands for the whole setting.
  if (gsettings({"get", "org.gnome.system.proxy", "mode"}) != QLatin1String("'manual'")) return {};
  QString host = gsettings({"get", "org.gnome.system.proxy.http", "host"});
  // Cuts the quotes off: 'proxy.corp' with them is 12 characters, and mid(1, 10) leaves
  // proxy.corp.
  host = host.mid(1, host.size() - 2);
  return host + QLatin1Char(':') + gsettings({"get", "org.gnome.system.proxy.http", "port"});
}

// The dump lists stored keys and leaves out schema defaults. Comparing two dumps therefore also
// notices a key that was written back with its default value where the user had none, which
// gsettings get would show as the same.
QString dconfDump() {
  QProcess p;
  p.start(QStringLiteral("dconf"), {"dump", "/system/proxy/"});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The values are GVariant text handed over without a shell: the inner single quotes belong to the
// string values, and the port goes without them because it is a number. execute() waits for each
// write, so all three are stored on return.
void setUsersGnomeProxy() {
  QProcess::execute(QStringLiteral("dconf"), {"write", "/system/proxy/mode", "'manual'"});
  QProcess::execute(QStringLiteral("dconf"), {"write", "/system/proxy/http/host", "'proxy.corp'"});
  QProcess::execute(QStringLiteral("dconf"), {"write", "/system/proxy/http/port", "3128"});
}

// Returns the first missing requirement as text, or an empty string when the real GNOME store can
// be used. The caller turns the text into a skip, or into a failure when CI is set.
QString gnomeUnavailable() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return QStringLiteral("not inside with-desktop-session");
  if (!GnomeProxyStore().usable())
    return QStringLiteral("the GSettings proxy schemas are not installed");
  if (QStandardPaths::findExecutable(QStringLiteral("dconf")).isEmpty())
    return QStringLiteral("dconf is not installed");
  return {};
}

// The crash test's child: connects through the launcher and waits to be killed.
int runConnectedChild() {
  // launch is left unset, so this launcher starts real programs from the folder the parent test
  // prepared, and the backup goes to the path the parent will repair from.
  VpnProcesses::Parts parts;
  parts.programFolder = qEnvironmentVariable("VELMORA_CHILD_PROGRAMS");
  parts.proxy =
      std::make_shared<SystemProxy>(std::make_shared<GnomeProxyStore>(),
                                    qEnvironmentVariable("VELMORA_CHILD_BACKUP").toStdString());
  auto processes = std::make_shared<VpnProcesses>(parts);
  QString addr;
  ProcessVpnBackend backend(processes,
                            [processes](ConnectionState stage) {
                              if (stage == ConnectionStates::Connected) {
                                // The stage can arrive before the proxy change is complete.
                                // Without this wait the line below could report the settings from
                                // before the change.
                                processes->waitForProxy();
                                std::printf("connected %s\n", qPrintable(gnomePointedAt()));
                                // Output to a pipe is buffered in blocks. Unflushed, the line
                                // would stay in this process, which does not exit by itself, and
                                // the parent would wait out its limit.
                                std::fflush(stdout);
                              }
                            },
                            {});
  backend.connect(QStringLiteral("client\nremote 127.0.0.1 1194\n"), {});
  // The loop delivers the core's events. The parent ends this process with SIGKILL, so no
  // destructor or disconnect runs and the changed proxy settings stay behind, which is the state
  // the test needs.
  return QCoreApplication::exec();
}

}  // namespace

// Qt Test calls init and cleanup around each test function and around each row of a data-driven
// one, so a row starts with a new launcher, store, log and list of children. The temporary folder
// and the Pref store are set up once and shared by them all.
class VpnLauncherTest : public QObject {
  Q_OBJECT

 private:
  // Declared first and so destroyed last, after the launcher and the stores that work with paths
  // inside it.
  QTemporaryDir _dir;
  // Shared with the SystemProxy inside the launcher, so a test can prepare the user's settings
  // here and read back what the launcher made of them.
  std::shared_ptr<MemoryProxyStore> _store;
  QString _programs;  // a folder with both program files (never run: children are scripted)
  std::shared_ptr<VpnProcesses> _processes;  // a fresh one per test

  // The path is the same for each launcher built on it, which lets a test plant a backup as if an
  // earlier run had left it.
  QString backupPath() const { return _dir.filePath(QStringLiteral("data/proxy_backup.json")); }
  QString log() const { return readAll(_dir.filePath(QStringLiteral("data/vpn.log"))); }

  void useScriptedChildren() {
    _store = std::make_shared<MemoryProxyStore>();
    // Only ProxyEnable exists at the start. The two other values are absent, and a backup records
    // them as null, as twoQuickConnectsOnlyTheSecondCounts checks.
    _store->values = {{"ProxyEnable", int64_t{0}}};
    VpnProcesses::Parts parts;
    parts.programFolder = _programs;
    parts.launch = ScriptedChild::launcher();
    parts.proxy = std::make_shared<SystemProxy>(_store, backupPath().toStdString());
    parts.psiphonDataFolder = _dir.filePath(QStringLiteral("data/psiphon"));
    _processes = std::make_shared<VpnProcesses>(parts);
  }

  // n counts from 1 over the children started since init() cleared the list. Callers check the
  // result for null before they use it.
  ScriptedChild* waitForChild(int n) { return ScriptedChild::waitForStarted(n, kWaitMs); }

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    VpnDiagLog::setPath(_dir.filePath(QStringLiteral("data/vpn.log")));
    _programs = _dir.filePath(QStringLiteral("programs"));
    QDir().mkpath(_programs);
    // Both files stay empty. They have to exist because a missing program is reported as
    // ProgramMissing before anything is started.
    for (bool psiphon : {false, true}) {
      QFile f(QDir(_programs).filePath(ProcessVpnBackend::programName(psiphon)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
  }

  void init() {
    // Without this, waitForChild(1) would hand out a child of the previous test.
    ScriptedChild::started().clear();
    // The log checks look for text anywhere in the file, so lines of an earlier test could satisfy
    // them.
    QFile::remove(_dir.filePath(QStringLiteral("data/vpn.log")));
    // With the manual clock time moves by advance() alone, which makes durations exact. It is set
    // for each test because chinaModeEndToEnd switches it off.
    AppClock::instance().setManual(true);
    useScriptedChildren();
  }

  // Works on whichever launcher the test left in _processes, as some tests replace it. It also
  // runs after a failed test, so children and proxy changes of one test are finished before the
  // next begins.
  void cleanup() {
    _processes->stop();
    _processes->waitForProxy();
    // The macro keeps the event loop turning between tries, so the exits of the children can be
    // delivered and counted.
    QTRY_COMPARE_WITH_TIMEOUT(_processes->childrenRunning(), 0, kWaitMs);
    _processes.reset();
  }

  void configRewrite_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("authFile");
    QTest::addColumn<QString>("written");
    // The config has no final line break, so one must be put before the added line; otherwise the
    // result would read "remote a 1auth-user-pass auth.txt".
    QTest::newRow("credentials added") << "client\nremote a 1"
                                       << "auth.txt"
                                       << "client\nremote a 1\nauth-user-pass auth.txt";
    // Covers leading spaces, a leading tab, and lines ended by CR LF or by a lone CR. Both old
    // lines go together with their line ends, and the new one is added once at the end.
    QTest::newRow("own line replaced, any blanks")
        << "client\n   auth-user-pass creds.txt\r\n\tauth-user-pass\rremote a 1"
        << "auth.txt"
        << "client\nremote a 1\nauth-user-pass auth.txt";
    QTest::newRow("no user: line dropped, none added") << "auth-user-pass x\nclient\n"
                                                       << ""
                                                       << "client\n";
    // The words appear here as the value of another directive, so the line must come through
    // unchanged.
    QTest::newRow("only at the start of a line") << "setenv x auth-user-pass\n"
                                                 << ""
                                                 << "setenv x auth-user-pass\n";
  }
  void configRewrite() {
    QFETCH(QString, config);
    QFETCH(QString, authFile);
    QFETCH(QString, written);
    QCOMPARE(OvpnConfigWriter::withAuthFile(config, authFile), written);
  }

  void connectWritesPrivateFilesAndRemovesThemAfterTheExit() {
    Recorder r(_processes);
    r.backend.connect(
        QStringLiteral("client\nauth-user-pass old.txt\nremote a 1"),
        {QStringLiteral("alice"), QStringLiteral("s3cret"), std::nullopt, std::nullopt});
    // Connecting is reported inside the connect call. The files and the child follow later, which
    // is why the child has to be waited for.
    QCOMPARE(r.stages, QList{ConnectionStates::Connecting});
    ScriptedChild* child = waitForChild(1);
    QVERIFY(child);
    const QDir folder(child->folder);
    QVERIFY(folder.dirName().startsWith(QLatin1String("velmoravpn_")));
    QCOMPARE(child->program, QDir(_programs).filePath(ProcessVpnBackend::programName(false)));
    QCOMPARE(child->arguments,
             (QStringList{"-config", QDir::toNativeSeparators(folder.filePath("config.ovpn"))}));
    // User name and password stand on a line each, the form OpenVPN reads from an auth-user-pass
    // file.
    QCOMPARE(readAll(folder.filePath("auth.txt")), QStringLiteral("alice\ns3cret\n"));
    const auto perms = QFile::permissions(folder.filePath("auth.txt"));
    // This check gives the next one its meaning: a file that does not exist has no permission bits
    // at all and would pass a test for absent ones.
    QVERIFY(perms.testFlag(QFileDevice::ReadOwner));
    QVERIFY(!(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                       QFileDevice::WriteOther)));
    QCOMPARE(readAll(folder.filePath("config.ovpn")),
             QStringLiteral("client\nremote a 1\nauth-user-pass auth.txt"));
    QVERIFY(!log().contains(QLatin1String("s3cret")));

    // The files were still there while the child ran. end() delivers the exit within the call, so
    // the stage and the removed folder can be checked without waiting.
    child->end(1);
    QCOMPARE(r.stages, (QList{ConnectionStates::Connecting, ConnectionStates::Disconnected}));
    QVERIFY(!folder.exists());
    // Matches a whole line such as "12:03:04.567 [connect] requested gen=5"; the multiline option
    // lets ^ and $ work at each line. The generation number is left open, so the test does not
    // depend on how many connects came before.
    QVERIFY(log().contains(QRegularExpression(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[connect\\] requested gen=\\d+$"),
        QRegularExpression::MultilineOption)));
    QVERIFY(log().contains(QLatin1String("[core] exited code=1\n")));
  }

  void psiphonModeStartsTheOtherProgram() {
    Recorder r(_processes);
    // A Psiphon config among the options selects the other program. No entries are given, so the
    // test also covers the file written in their absence.
    r.backend.connect(QString(),
                      {std::nullopt, std::nullopt, QStringLiteral("{\"a\":1}"), std::nullopt});
    ScriptedChild* child = waitForChild(1);
    QVERIFY(child);
    const QDir folder(child->folder);
    QCOMPARE(child->program, QDir(_programs).filePath(ProcessVpnBackend::programName(true)));
    QCOMPARE(child->arguments,
             (QStringList{"-config", QDir::toNativeSeparators(folder.filePath("psiphon.json")),
                          "-entries", QDir::toNativeSeparators(folder.filePath("entries.txt")),
                          "-data", QDir::toNativeSeparators(_dir.filePath("data/psiphon"))}));
    QCOMPARE(readAll(folder.filePath("psiphon.json")), QStringLiteral("{\"a\":1}"));
    // Asked separately because readAll gives the same empty string for a missing file, and
    // -entries has to name a file that exists.
    QVERIFY(QFile::exists(folder.filePath("entries.txt")));
    QCOMPARE(readAll(folder.filePath("entries.txt")), QString());
    QVERIFY(!QFile::exists(folder.filePath("config.ovpn")));
  }

  void eventsDriveStagesReportsAndTheProxy() {
    Recorder r(_processes);
    r.backend.connect(QStringLiteral("client"), {});
    ScriptedChild* child = waitForChild(1);
    QVERIFY(child);
    child->say(R"({"event":"bytes","in":10,"out":20})");
    QCOMPARE(r.reports.last().duration, QStringLiteral("00:00:00"));  // not yet connected
    child->say(R"({"event":"listening","addr":"127.0.0.1:4242"})");
    child->say(R"({"event":"state","state":"connected"})");
    _processes->waitForProxy();
    QCOMPARE(QString::fromStdString(_store->pointedAt()), QStringLiteral("127.0.0.1:4242"));
    // 3723 seconds are 1 h 2 min 3 s. One more second passes while reconnecting, and the report
    // shows 01:02:04, so a reconnect neither restarts nor pauses the duration.
    AppClock::instance().advance(3723 * 1000.0);
    child->say(R"({"event":"state","state":"reconnecting","msg":"tunnel read: EOF"})");
    AppClock::instance().advance(1000);
    child->say(R"({"event":"state","state":"connected"})");
    child->say(R"({"event":"bytes","in":1234567,"out":89})");
    QCOMPARE(r.reports.last(), (VpnStatusData{QStringLiteral("01:02:04"), 1234567, 89}));
    // Counts that are not whole numbers a byte count can be leave the last report as it was.
    for (const char* line :
         {R"({"event":"bytes","in":1e300,"out":1})",
          R"({"event":"bytes","in":1,"out":92233720368547758080})",
          R"({"event":"bytes","in":-1,"out":1})", R"({"event":"bytes","in":1.5,"out":1})",
          R"({"event":"bytes","in":"7","out":1})", R"({"event":"bytes"})"})
      child->say(line);
    // One report came before the connection and one with the good counts; the six refused lines
    // added none.
    QCOMPARE(r.reports.size(), 2);
    QCOMPARE(r.stages, (QList{ConnectionStates::Connecting, ConnectionStates::Connected,
                              ConnectionStates::Reconnecting, ConnectionStates::Connected}));
    QVERIFY(log().contains(QLatin1String("[connect] system proxy -> 127.0.0.1:4242\n")));
    QVERIFY(log().contains(QLatin1String("[state] reconnecting: tunnel read: EOF\n")));

    // Malformed lines are skipped; a line that is not UTF-8 is dropped, not decoded loosely.
    child->say("not json");
    child->say("[1,2]");
    // The byte 0xff cannot occur in UTF-8. Decoded with a replacement character the line would be
    // valid JSON and add a Connecting stage, so the unchanged count of four shows that it was
    // dropped.
    child->say("{\"event\":\"state\",\"state\":\"connecting\",\"msg\":\"\xff\"}");
    child->complain("warn: something");
    QCOMPARE(r.stages.size(), 4);
    QVERIFY(log().contains(QLatin1String("[core] warn: something\n")));

    r.backend.disconnect();
    _processes->waitForProxy();
    QCOMPARE(r.stages.last(), ConnectionStates::Disconnected);
    QCOMPARE(QString::fromStdString(_store->pointedAt()), QString());
    // The backup goes once the user's settings are back, so a later initialize() finds nothing to
    // repair.
    QVERIFY(!QFile::exists(backupPath()));
    QVERIFY(child->stdinClosed && child->killed);  // still there: killed in this turn
  }

  void twoQuickConnectsOnlyTheSecondCounts() {
    Recorder r(_processes);
    r.backend.connect(QStringLiteral("first"), {});
    r.backend.connect(QStringLiteral("second"), {});
    ScriptedChild* second = waitForChild(1);
    QVERIFY(second);
    // Gives an abandoned start time to show up; checked at once, the count could be 1 merely
    // because a second child was late.
    QTest::qWait(50);
    QCOMPARE(ScriptedChild::started().size(), 1);  // the first start was abandoned
    QVERIFY(readAll(QDir(second->folder).filePath("config.ovpn")) == QLatin1String("second"));

    // A connect while a child runs: the old one is stopped, its events no longer count.
    second->say(R"({"event":"listening","addr":"127.0.0.1:1111"})");
    r.backend.connect(QStringLiteral("third"), {});
    QVERIFY(second->killed);
    second->say(R"({"event":"state","state":"connected"})");  // no longer counts
    ScriptedChild* third = waitForChild(2);
    QVERIFY(third);
    third->say(R"({"event":"listening","addr":"127.0.0.1:2222"})");
    _processes->waitForProxy();
    // The address is taken over on the listening event, before the child says it is connected: the
    // list of stages still holds no Connected at this point.
    QCOMPARE(QString::fromStdString(_store->pointedAt()), QStringLiteral("127.0.0.1:2222"));
    QVERIFY(!r.stages.contains(ConnectionStates::Connected));
    third->say(R"({"event":"state","state":"connected"})");
    QCOMPARE(r.stages.last(), ConnectionStates::Connected);
    // The user's settings were saved once, before the first change.
    _processes->waitForProxy();
    // ProxyEnable is 0, the user's own value. Had the change to port 2222 saved the settings
    // again, the file would hold the first child's address on port 1111 as if it were the user's.
    QCOMPARE(readAll(backupPath()),
             QStringLiteral(R"({"ProxyEnable":0,"ProxyServer":null,"ProxyOverride":null})"));
  }

  void disconnectWhileFilesAreWrittenStartsNothing() {
    Recorder r(_processes);
    // Other programs or earlier runs may have left such folders in the shared temporary folder, so
    // the test compares with this list instead of expecting none.
    const QStringList before = QDir::temp().entryList({QStringLiteral("velmoravpn_*")}, QDir::Dirs);
    r.backend.connect(QStringLiteral("client"),
                      {QStringLiteral("u"), QStringLiteral("p"), std::nullopt, std::nullopt});
    r.backend.disconnect();
    // Something that must not happen cannot be polled for, so the test waits a fixed time. Folders
    // already made for the start must be gone by then, although no child exists whose exit would
    // remove them.
    QTest::qWait(300);
    QCOMPARE(ScriptedChild::started().size(), 0);
    QCOMPARE(r.stages, (QList{ConnectionStates::Connecting, ConnectionStates::Disconnected}));
    QCOMPARE(QDir::temp().entryList({QStringLiteral("velmoravpn_*")}, QDir::Dirs), before);
  }

  void failedStartsAndRefusalsReportOneFailure_data() {
    QTest::addColumn<QString>("program");     // "" = both present
    QTest::addColumn<QString>("startError");  // the start fails with it
    QTest::addColumn<QByteArray>("event");    // the child says it, then exits 1
    QTest::addColumn<int>("failure");         // a VpnFailure, or -1 for none
    QTest::newRow("program missing") << "missing"
                                     << "" << QByteArray() << int(VpnFailure::ProgramMissing);
    QTest::newRow("start fails") << ""
                                 << "no such file" << QByteArray() << int(VpnFailure::StartFailed);
    // The kind of failure comes from the message: a handshake error with "bad auth" is Refused,
    // while "dial: refused" in the next row is a plain Failed although it contains that word.
    QTest::newRow("bad credentials")
        << ""
        << ""
        << QByteArray(
               R"({"event":"state","state":"failed","msg":"openvpn handshake error: bad auth"})")
        << int(VpnFailure::Refused);
    QTest::newRow("other failure")
        << ""
        << "" << QByteArray(R"({"event":"state","state":"failed","msg":"dial: refused"})")
        << int(VpnFailure::Failed);
    // An exit alone ends in Disconnected without reporting a failure.
    QTest::newRow("exit without an event") << ""
                                           << "" << QByteArray() << -1;
  }
  void failedStartsAndRefusalsReportOneFailure() {
    QFETCH(QString, program);
    QFETCH(QString, startError);
    QFETCH(QByteArray, event);
    QFETCH(int, failure);
    if (program == QLatin1String("missing")) {
      _processes = std::make_shared<VpnProcesses>(
          VpnProcesses::Parts{_dir.filePath(QStringLiteral("nowhere")),
                              ScriptedChild::launcher(),
                              std::make_shared<SystemProxy>(_store, backupPath().toStdString()),
                              {}});
    }
    ScriptedChild::failNextStart() = startError;
    Recorder r(_processes);
    r.backend.connect(QStringLiteral("client"), {});
    // In the two other cases no child comes to life, and waiting for one would use up the whole
    // limit.
    if (program.isEmpty() && startError.isEmpty()) {
      ScriptedChild* child = waitForChild(1);
      QVERIFY(child);
      if (!event.isEmpty()) child->say(event);
      child->end(1);
    }
    // last() is valid from the first try, because connect() has already recorded Connecting.
    QTRY_COMPARE_WITH_TIMEOUT(r.stages.last(), ConnectionStates::Disconnected, kWaitMs);
    // A failed event followed by the exit gives two reasons to disconnect; the stage, and below it
    // the failure, may still be reported just once.
    QCOMPARE(r.stages.count(ConnectionStates::Disconnected), 1);
    const QList<VpnFailure> expected =
        failure < 0 ? QList<VpnFailure>{} : QList{static_cast<VpnFailure>(failure)};
    QCOMPARE(r.failures, expected);
    if (!startError.isEmpty())
      QVERIFY(log().contains(QStringLiteral("[connect] start core failed: ") + startError));
  }

  void initializeRepairsOncePerRun() {
    _store->pointAt("127.0.0.1:9");  // left by a run that ended abruptly
    QFile backup(backupPath());
    QDir().mkpath(QFileInfo(backupPath()).absolutePath());
    QVERIFY(backup.open(QIODevice::WriteOnly));
    backup.write(R"({"ProxyEnable":1,"ProxyServer":"mine:8080","ProxyOverride":null})");
    backup.close();
    Recorder r(_processes);
    r.backend.initialize();
    _processes->waitForProxy();
    QCOMPARE(QString::fromStdString(_store->pointedAt()), QStringLiteral("mine:8080"));
    // Sets up a second leftover, a dead address with a backup beside it, so that another repair
    // would have something to act on. The address staying in place shows that initialize() did
    // nothing.
    _store->pointAt("127.0.0.1:9");
    QVERIFY(backup.open(QIODevice::WriteOnly));
    backup.write("{}");
    backup.close();
    r.backend.initialize();
    _processes->waitForProxy();
    QCOMPARE(QString::fromStdString(_store->pointedAt()),
             QStringLiteral("127.0.0.1:9"));  // later calls do nothing
  }

  // The china mode for real: the stand-in program, its local proxy, a fetch through it.
  void chinaModeEndToEnd() {
    const QString standin =
        QStringLiteral(VELMORA_APP_DIR "/") + ProcessVpnBackend::programName(true);
    if (!QFile::exists(standin)) QFAIL("the Psiphon stand-in is not built beside the app");
    VpnProcesses::Parts seams;
    seams.programFolder = QStringLiteral(VELMORA_APP_DIR);
    seams.proxy = std::make_shared<SystemProxy>(_store, backupPath().toStdString());
    seams.psiphonDataFolder = _dir.filePath(QStringLiteral("data/psiphon"));
    _processes = std::make_shared<VpnProcesses>(seams);
    AppClock::instance().setManual(false);

    QTcpServer origin;  // the "web" behind the proxy
    QVERIFY(origin.listen(QHostAddress::LocalHost));
    // Sockets from nextPendingConnection() are children of the server and go with it. The answer
    // is fixed, and its Content-Length of 5 is the length of "hello".
    QObject::connect(&origin, &QTcpServer::newConnection, &origin, [&] {
      QTcpSocket* s = origin.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        s->readAll();
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        s->disconnectFromHost();
      });
    });

    Recorder r(_processes);
    r.backend.connect(QString(), {std::nullopt, std::nullopt,
                                  QStringLiteral("{\"SponsorId\":\"S\"}"), QStringLiteral("E")});
    QTRY_VERIFY_WITH_TIMEOUT(r.stages.contains(ConnectionStates::Connected), kWaitMs);
    _processes->waitForProxy();
    const QString proxy = QString::fromStdString(_store->pointedAt());
    QVERIFY(proxy.startsWith(QLatin1String("127.0.0.1:")));
    QVERIFY(QDir(seams.psiphonDataFolder).exists());

    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {"-sS", "--max-time", "10", "--proxy", "http://" + proxy,
                QStringLiteral("http://127.0.0.1:%1/x").arg(origin.serverPort())});
    // The origin server lives in this thread and needs its event loop. waitForFinished() would
    // block that loop, the request would stay unanswered and curl would give up after its 10
    // seconds.
    QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, kWaitMs));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello"));
    QTRY_VERIFY_WITH_TIMEOUT(!r.reports.isEmpty() && r.reports.last().byteIn > 0, kWaitMs);

    r.backend.disconnect();
    _processes->waitForProxy();
    QCOMPARE(QString::fromStdString(_store->pointedAt()), QString());
    QTRY_COMPARE_WITH_TIMEOUT(_processes->childrenRunning(), 0, kWaitMs);
  }

  // An app killed while connected leaves the proxy at a dead port; the next
  // run's initialize() puts the user's settings back.
  void killedWhileConnectedIsRepairedAtTheNextStart() {
    if (const QString why = gnomeUnavailable(); !why.isEmpty()) {
      // On CI a missing desktop session counts as a failure, since a skip could go unnoticed
      // there.
      if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(why));
      QSKIP(qPrintable(why));
    }
    // Clears the whole folder first, so the dump taken as the expected state holds just the three
    // values of setUsersGnomeProxy.
    QProcess::execute(QStringLiteral("dconf"), {"reset", "-f", "/system/proxy/"});
    setUsersGnomeProxy();
    const QString users = dconfDump();
    QTemporaryDir programs;
    // The link gives the fake core the file name the launcher looks for in its program folder.
    QVERIFY(QFile::link(QStringLiteral(VELMORA_FAKE_CORE_BIN),
                        QDir(programs.path()).filePath(ProcessVpnBackend::programName(false))));
    const QString backup = _dir.filePath(QStringLiteral("crash/proxy_backup.json"));

    QProcess app;
    // Starts from this process's environment so the child keeps the session bus address and
    // changes the same GNOME settings that are read here.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_CONNECTED_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("VELMORA_CHILD_PROGRAMS"), programs.path());
    env.insert(QStringLiteral("VELMORA_CHILD_BACKUP"), backup);
    env.insert(QStringLiteral("VELMORA_FAKE_SESSION"), QStringLiteral("up"));
    app.setProcessEnvironment(env);
    app.start(QCoreApplication::applicationFilePath(), {});
    // Also ends when the child exits early, so a child that cannot connect fails the test at once
    // and not after the full limit.
    QVERIFY(QTest::qWaitFor(
        [&] { return app.canReadLine() || app.state() == QProcess::NotRunning; }, kWaitMs));
    const QString line = QString::fromUtf8(app.readLine()).trimmed();
    QVERIFY2(line.startsWith(QLatin1String("connected 127.0.0.1:")), qPrintable(line));
    const QString coreAddr = line.section(QLatin1Char(' '), 1);

    ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
    QVERIFY(app.waitForFinished(kWaitMs));
    // The core ends with its stdin; the settings still point at its port.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // The core is a child of the killed process, so it cannot be waited for from here; a
          // refused connection shows that it has gone. The macro runs the lambda anew for each
          // try, with a new socket.
          QTcpSocket probe;
          probe.connectToHost(QHostAddress::LocalHost,
                              coreAddr.section(QLatin1Char(':'), 1).toUShort());
          return !probe.waitForConnected(500);
        }(),
        kWaitMs);
    QCOMPARE(gnomePointedAt(), coreAddr);
    QVERIFY(QFile::exists(backup));

    // Stands for the next run of the app. Program folder and launcher stay empty because only
    // initialize() is called, and the backup path is the one the killed process used.
    _processes = std::make_shared<VpnProcesses>(VpnProcesses::Parts{
        {},
        {},
        std::make_shared<SystemProxy>(std::make_shared<GnomeProxyStore>(), backup.toStdString()),
        {}});
    Recorder next(_processes);
    next.backend.initialize();
    _processes->waitForProxy();
    QCOMPARE(dconfDump(), users);
    QCOMPARE(gnomePointedAt(), QStringLiteral("proxy.corp:3128"));
    QVERIFY(!QFile::exists(backup));
    QProcess::execute(QStringLiteral("dconf"), {"reset", "-f", "/system/proxy/"});
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Must come before qExec: the killed-app test starts this same binary with the variable set, and
  // that copy has to connect and wait instead of running the tests itself.
  if (qEnvironmentVariableIsSet("VELMORA_CONNECTED_CHILD")) return runConnectedChild();
  VpnLauncherTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "vpn_launcher_test.moc"
