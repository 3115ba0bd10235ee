// One run per data folder: a later start hands over and ends, a lock left by
// a killed run is taken over, and a live holder that does not answer is
// never replaced, however old its lock. The later starts are this program
// run again as a child (VELMORA_INSTANCE_FOLDER set): it claims and prints
// the outcome, and with VELMORA_INSTANCE_HOLD it stays as the holder.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>

#include "app/platform/single_instance.h"

namespace {

constexpr int kWaitMs = 15000;

int runLaterStart() {
  SingleInstance instance(qEnvironmentVariable("VELMORA_INSTANCE_FOLDER"));
  const int answerMs = qEnvironmentVariableIntValue("VELMORA_INSTANCE_ANSWER_MS");
  const SingleInstance::Claim claim =
      instance.claim(QCoreApplication::arguments(), answerMs > 0 ? answerMs : 5000);
  const char* names[] = {"primary", "handed-over", "no-answer"};
  std::printf("%s\n", names[static_cast<int>(claim)]);
  std::fflush(stdout);
  if (claim == SingleInstance::Claim::Primary && qEnvironmentVariableIsSet("VELMORA_INSTANCE_HOLD"))
    return QCoreApplication::exec();
  return 0;
}

// This program as a later start on `folder`.
struct LaterStart {
  QProcess process;
  LaterStart(const QString& folder, const QStringList& arguments, bool hold = false,
             int answerMs = 0) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_INSTANCE_FOLDER"), folder);
    if (hold) env.insert(QStringLiteral("VELMORA_INSTANCE_HOLD"), QStringLiteral("1"));
    if (answerMs)
      env.insert(QStringLiteral("VELMORA_INSTANCE_ANSWER_MS"), QString::number(answerMs));
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), arguments);
  }
  ~LaterStart() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(kWaitMs);
    }
  }
  // Whether it has ended (now or within the wait).
  bool ended() {
    return process.state() == QProcess::NotRunning || process.waitForFinished(kWaitMs);
  }
  // Its outcome line, once it has printed one (the event loop runs meanwhile,
  // so the holder in this process can answer).
  QString outcome() {
    QTest::qWaitFor(
        [&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, kWaitMs);
    return QString::fromUtf8(process.readLine()).trimmed();
  }
};

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void laterStartHandsItsArgumentsOverAndEnds() {
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    QSignalSpy asked(&first, &SingleInstance::activationRequested);
    QCOMPARE(first.claim({QStringLiteral("app")}), SingleInstance::Claim::Primary);

    qputenv("XDG_ACTIVATION_TOKEN", "token-of-the-click");  // inherited by the later start
    LaterStart second(dir.path(), {QStringLiteral("--api-base"), QStringLiteral("http://x")});
    qunsetenv("XDG_ACTIVATION_TOKEN");
    QCOMPARE(second.outcome(), QStringLiteral("handed-over"));
    QVERIFY(second.ended());
    QCOMPARE(second.process.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, kWaitMs);
    const QStringList arguments = asked.at(0).at(0).toStringList();
    QCOMPARE(arguments.mid(1), (QStringList{"--api-base", "http://x"}));
    QCOMPARE(asked.at(0).at(1).toString(), QStringLiteral("token-of-the-click"));
  }

  // The killed run's lock and socket file stay behind; the next run takes
  // both over and answers later starts itself.
  void lockOfAKilledRunIsTakenOver() {
    QTemporaryDir dir;
    {
      LaterStart killed(dir.path(), {}, true);
      QCOMPARE(killed.outcome(), QStringLiteral("primary"));
      ::kill(static_cast<pid_t>(killed.process.processId()), SIGKILL);
      QVERIFY(killed.ended());
    }
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("instance.lock"))));

    SingleInstance next(dir.path());
    QSignalSpy asked(&next, &SingleInstance::activationRequested);
    QCOMPARE(next.claim({}, 2000), SingleInstance::Claim::Primary);
    LaterStart later(dir.path(), {});
    QCOMPARE(later.outcome(), QStringLiteral("handed-over"));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, kWaitMs);
  }

  // A run that holds the lock but does not listen (still starting, or hung):
  // the later start gives up rather than run beside it, even when the lock
  // file is hours old.
  void liveHolderThatDoesNotAnswerIsNotReplaced() {
    QTemporaryDir dir;
    const QString lockPath = dir.filePath(QStringLiteral("instance.lock"));
    QLockFile held(lockPath);
    QVERIFY(held.tryLock(0));
    QFile lockFile(lockPath);
    QVERIFY(lockFile.open(QIODevice::ReadWrite));
    QVERIFY(lockFile.setFileTime(QDateTime::currentDateTime().addSecs(-3 * 3600),
                                 QFileDevice::FileModificationTime));
    lockFile.close();

    LaterStart later(dir.path(), {}, false, 1500);
    QCOMPARE(later.outcome(), QStringLiteral("no-answer"));
    qint64 pid = 0;
    QString host, app;
    QVERIFY(held.getLockInfo(&pid, &host, &app));
    QCOMPARE(pid, QCoreApplication::applicationPid());
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsSet("VELMORA_INSTANCE_FOLDER")) return runLaterStart();
  SingleInstanceTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "single_instance_test.moc"
