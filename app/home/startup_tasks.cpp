#include "app/home/startup_tasks.h"

#include <QCoreApplication>
#include <QFutureWatcher>

#include "app/backend/device_service.h"
#include "app/notices/popup_service.h"
#include "app/notices/update_service.h"

namespace startup {
namespace {

bool ran = false;
std::function<QFuture<void>()> updateOverride;
std::function<QFuture<void>()> noticesOverride;
std::function<void()> reportOverride;

}  // namespace

QFuture<void> checkForUpdate() {
  if (updateOverride) return updateOverride();
  return UpdateService::checkAndPrompt();
}

QFuture<void> showNotices() {
  if (noticesOverride) return noticesOverride();
  return PopupService::showIfNeeded();
}

void runOnce() {
  if (ran) return;
  ran = true;
  if (reportOverride) {
    reportOverride();
  } else {
    DeviceService::report();
  }
  auto* watcher = new QFutureWatcher<void>(QCoreApplication::instance());
  QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, [watcher] {
    watcher->deleteLater();
    showNotices();
  });
  watcher->setFuture(checkForUpdate());
}

bool hasRun() { return ran; }

void setTasksForTests(std::function<QFuture<void>()> update, std::function<QFuture<void>()> notices,
                      std::function<void()> deviceReport) {
  updateOverride = std::move(update);
  noticesOverride = std::move(notices);
  reportOverride = std::move(deviceReport);
}

void resetForTests() { ran = false; }

}  // namespace startup
