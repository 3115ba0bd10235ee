#pragma once
// A child process the test plays: it records how it was started, and the
// test writes its output and ends it. Install with launcher().

#include <QList>
#include <QPointer>
#include <QStringList>

#include "app/connection/child_process.h"

class ScriptedChild : public ChildProcess {
  Q_OBJECT
 public:
  QString program;
  QStringList arguments;
  QString folder;
  bool stdinClosed = false;
  bool killed = false;
  bool ended = false;

  bool start(const QString& p, const QStringList& a, const QString& f, QString* error) override;
  void closeStdin() override { stdinClosed = true; }
  // Ends like a killed process, on the next turn of the event loop (after
  // which the launcher drops it: keep QPointers).
  void kill() override;
  static int& kills();

  void say(const QByteArray& line) { emit stdoutData(line + '\n'); }
  void complain(const QByteArray& line) { emit stderrData(line + '\n'); }
  void end(int code);

  // Every child started since the last reset, oldest first.
  static QList<QPointer<ScriptedChild>>& started();
  // The n-th of them (from 1) once it has started, or null after `waitMs`.
  static ScriptedChild* waitForStarted(int n, int waitMs);
  // Makes the next start fail with this error (once).
  static QString& failNextStart();
  static ProcessLauncher launcher();
};
