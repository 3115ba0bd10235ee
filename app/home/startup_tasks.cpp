/*
 * Fills absent tasks with ones that do nothing, so that runOnce() can call them unchecked, and
 * starts the notices when the update future finishes.
 */
#include "app/home/startup_tasks.h"

#include <QCoreApplication>
#include <QFutureWatcher>

StartupTasks::StartupTasks(Tasks tasks) : _tasks(std::move(tasks)) {
  if (!_tasks.update) _tasks.update = [] { return QtFuture::makeReadyFuture(); };
  if (!_tasks.notices) _tasks.notices = [] { return QtFuture::makeReadyFuture(); };
  if (!_tasks.deviceReport) _tasks.deviceReport = [] {};
}

void StartupTasks::runOnce() {
  if (_ran) return;
  _ran = true;
  _tasks.deviceReport();
  // The watcher belongs to the application and holds its own copy of notices, so the chain does
  // not depend on this object staying alive.
  auto* watcher = new QFutureWatcher<void>(QCoreApplication::instance());
  QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher,
                   [watcher, notices = _tasks.notices] {
                     watcher->deleteLater();
                     notices();
                   });
  watcher->setFuture(_tasks.update());
}
