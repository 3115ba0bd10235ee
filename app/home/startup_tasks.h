#pragma once
// The main screen's start-up tasks, once per run of the app: the device
// report runs alongside; the update check is awaited (it may show its dialog
// and wait for it), then the notices are shown. A second main screen (after
// sign-out or registration) repeats none of them. The composition root makes
// one for the run and hands it to each MainController.

#include <QFuture>
#include <functional>

class StartupTasks {
 public:
  // The tasks' entry points (the root's: the run's UpdateService,
  // PopupService and DeviceService); empty ones do nothing. The two futures
  // finish when their dialogs are closed.
  struct Tasks {
    std::function<QFuture<void>()> update;
    std::function<QFuture<void>()> notices;
    std::function<void()> deviceReport;
  };

  explicit StartupTasks(Tasks tasks);

  // Runs the tasks unless they ran already.
  void runOnce();
  bool hasRun() const { return _ran; }

 private:
  Tasks _tasks;
  bool _ran = false;
};
