#pragma once
// The main screen's start-up tasks, once per run of the app: the device
// report runs alongside; the update check is awaited (it may show its dialog
// and wait for it), then the notices are shown. A second main screen (after
// sign-out or registration) repeats none of them.

#include <QFuture>
#include <functional>

namespace startup {

// The two entry points of the update check and the notices. Each returns a
// future that finishes when its dialogs are closed.
QFuture<void> checkForUpdate();
QFuture<void> showNotices();

// Runs the tasks unless they ran already in this run.
void runOnce();
bool hasRun();

// Tests: replace the entry points (empty = the real ones) and start a new run.
void setTasksForTests(std::function<QFuture<void>()> update, std::function<QFuture<void>()> notices,
                      std::function<void()> deviceReport);
void resetForTests();

}  // namespace startup
