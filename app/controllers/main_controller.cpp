/*
 * Keeps the current tab and the set of tabs visited so far, and has the server catalogue loaded
 * again when it may be stale or empty. The application becoming active asks the API service for a
 * refresh, while a return to the locations tab loads an empty catalogue. That second path finds
 * the service by name and calls it through Qt's meta-object.
 */
#include "app/controllers/main_controller.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QSequentialIterable>
#include <algorithm>

#include "app/controllers/startup_tasks.h"
#include "app/helpers/controller_registry.h"
#include "app/services/api_services.h"

VELMORA_CONTROLLER_FACTORY(MainController)

namespace {

bool hasMethod(const QObject* obj, const char* signature) {
  return obj->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

// The backend client's catalogue is empty. It exposes either
// `int serverCount()` or a list property "servers".
bool catalogueEmpty(QObject* apis) {
  // The direct call runs before invokeMethod returns, so n is already filled in when it is
  // compared.
  if (hasMethod(apis, "serverCount()")) {
    int n = 0;
    QMetaObject::invokeMethod(apis, "serverCount", Qt::DirectConnection, Q_RETURN_ARG(int, n));
    return n == 0;
  }
  const QVariant v = apis->property("servers");
  // With neither form present the count is unknown; answering false means that no load is started.
  if (!v.isValid()) return false;
  if (v.canConvert<QVariantList>()) return v.value<QVariantList>().isEmpty();
  if (v.canConvert<QSequentialIterable>()) return v.value<QSequentialIterable>().size() == 0;
  return false;
}

}  // namespace

MainController::MainController(QObject* parent) : QObject(parent) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) onResumed();
    });
  }
}

void MainController::startUp() { startup::runOnce(); }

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
  // This test has to come before the insert below, or the first visit would already count as a
  // return.
  if (index == Locations && _visited.contains(Locations)) {
    // On the first visit the locations screen loads the catalogue itself.
    if (QObject* apis = ControllerRegistry::instance().findObject(QStringLiteral("APIs"))) {
      if (catalogueEmpty(apis) && hasMethod(apis, "loadServers()")) {
        QMetaObject::invokeMethod(apis, "loadServers", Qt::DirectConnection);
      }
    }
  }
  if (!_visited.contains(index)) {
    _visited.insert(index);
    // Sent before the tab changes, so a handler of currentTabChanged already finds the new tab in
    // visitedTabList().
    emit visitedTabsChanged();
  }
  if (_currentTab != index) {
    _currentTab = index;
    emit currentTabChanged();
  }
}

// False means the back action was not used here, because the Connect tab is already showing.
bool MainController::handleBack() {
  if (_currentTab == Connect) return false;
  changeTab(Connect);
  return true;
}
