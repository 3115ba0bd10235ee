#include "app/home/main_controller.h"

#include <QGuiApplication>
#include <algorithm>

#include "app/catalogue/api_services.h"
#include "app/home/startup_tasks.h"
#include "app/shell/controller_registry.h"

MainController::MainController(std::shared_ptr<StartupTasks> startup, QObject* parent)
    : QObject(parent), _startup(std::move(startup)) {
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
  if (auto* apis = ControllerRegistry::instance().find<APIs>()) apis->refreshServersIfStale();
}

QVariantList MainController::visitedTabList() const {
  QList<int> sorted(_visited.begin(), _visited.end());
  std::sort(sorted.begin(), sorted.end());
  QVariantList out;
  for (int i : sorted) out << i;
  return out;
}

void MainController::changeTab(int index) {
  if (index < 0 || index > 3) return;
  if (index == Locations && _visited.contains(Locations)) {
    // On the first visit the locations screen loads the catalogue itself.
    if (auto* apis = ControllerRegistry::instance().find<APIs>();
        apis && apis->serverCount() == 0) {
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
