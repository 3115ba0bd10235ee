/*
 * Tracks the current tab and the tabs opened so far, and asks for catalogue loads when the app
 * resumes or the locations tab is reopened. changeTab() is the one place that changes this state;
 * handleBack() goes through it. The catalogue client is looked up anew for each use, and null
 * skips the load.
 */
#include "app/home/main_controller.h"

#include <QGuiApplication>
#include <algorithm>

#include "app/catalogue/api_services.h"
#include "app/home/startup_tasks.h"

MainController::MainController(std::shared_ptr<StartupTasks> startup,
                               std::function<APIs*()> catalogue, QObject* parent)
    : QObject(parent), _startup(std::move(startup)), _findCatalogue(std::move(catalogue)) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              if (state == Qt::ApplicationActive) onResumed();
            });
  }
}

void MainController::startUp() {
  if (_startup) _startup->runOnce();
}

void MainController::onResumed() {
  if (APIs* apis = _catalogue()) apis->refreshServersIfStale();
}

QVariantList MainController::visitedTabList() const {
  // A QSet has no fixed order; sorting gives {3, 0, 1} as 0, 1, 3.
  QList<int> sorted(_visited.begin(), _visited.end());
  std::sort(sorted.begin(), sorted.end());
  QVariantList out;
  for (int i : sorted) out << i;
  return out;
}

void MainController::changeTab(int index) {
  if (index < 0 || index > 3) return;
  // This must come before the insert below, which would make a first visit look like a repeat. It
  // also runs when the locations tab is already shown.
  if (index == Locations && _visited.contains(Locations)) {
    // On the first visit the locations screen loads the catalogue itself.
    if (APIs* apis = _catalogue(); apis && apis->serverCount() == 0) {
      apis->loadServers();
    }
  }
  if (!_visited.contains(index)) {
    _visited.insert(index);
    emit visitedTabsChanged();
  }
  if (_currentTab != index) {
    _currentTab = index;
    emit currentTabChanged();
  }
}

bool MainController::handleBack() {
  if (_currentTab == Connect) return false;
  changeTab(Connect);
  return true;
}
