#include "app/tests/support/connection_reset.h"

#include <QCoreApplication>
#include <QTest>

#include "app/connection/home_controller.h"
#include "app/shell/controller_registry.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"

void addHomeControllerFactory(const std::shared_ptr<VpnProcesses>& processes) {
  ControllerRegistry::addFactory(
      QStringLiteral("HomeController"), [&processes] { return new HomeController(processes); },
      ControllerRegistry::Lifetime::Run);
}

bool resetConnectionTest(std::shared_ptr<VpnProcesses>& processes, int waitMs) {
  ControllerRegistry::instance().reset();
  Navigator::instance().reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  bool ended = true;
  if (processes) {
    processes->stop();
    processes->waitForProxy();
    ended = QTest::qWaitFor([&] { return processes->childrenRunning() == 0; }, waitMs);
    processes.reset();
  }
  Pref::closeStore();
  return ended;
}
