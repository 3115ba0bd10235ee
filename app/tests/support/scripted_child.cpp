/*
 * Plays a child process without running a program: a start is only recorded in a list shared by
 * all instances, and the test then finds the child there and drives it. That list, the kill
 * counter and the planned failure are static, so they carry over between tests until cleared.
 */
#include "app/tests/support/scripted_child.h"

#include <QTest>
#include <QTimer>

bool ScriptedChild::start(const QString& p, const QStringList& a, const QString& f,
                          QString* error) {
  program = p;
  arguments = a;
  folder = f;
  // A refused start uses up the planned error and never enters the list.
  if (!failNextStart().isEmpty()) {
    *error = failNextStart();
    failNextStart().clear();
    return false;
  }
  started().append(this);
  return true;
}

int& ScriptedChild::kills() {
  static int n = 0;
  return n;
}

void ScriptedChild::kill() {
  killed = true;
  ++kills();
  // With this object as context, the timer does nothing if the child is deleted first.
  QTimer::singleShot(0, this, [this] { end(-1); });
}

void ScriptedChild::end(int code) {
  // A child exits once, even when the test ends it after a kill.
  if (ended) return;
  ended = true;
  emit exited(code);
}

QList<QPointer<ScriptedChild>>& ScriptedChild::started() {
  static QList<QPointer<ScriptedChild>> list;
  return list;
}

ScriptedChild* ScriptedChild::waitForStarted(int n, int waitMs) {
  if (!QTest::qWaitFor([&] { return started().size() >= n; }, waitMs)) return nullptr;
  return started().at(n - 1);
}

QString& ScriptedChild::failNextStart() {
  static QString why;
  return why;
}

ProcessLauncher ScriptedChild::launcher() {
  return [] { return std::unique_ptr<ChildProcess>(new ScriptedChild); };
}
