/*
 * Ties the connection controller and the catalogue client together through the controller scopes,
 * and takes all of it down again between tests. The APIs factory fetches the controller at once,
 * while the controller only gets a function that fetches APIs later, so making one does not
 * recurse into making the other.
 */
#include "app/tests/support/connection_reset.h"

#include <QCoreApplication>
#include <QTest>

#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"

void addConnectionFactories(const std::shared_ptr<VpnProcesses>& processes) {
  auto& scopes = ControllerScopes::instance();
  // The factory keeps a reference to the caller's pointer, so that variable must outlive every use
  // of the factory.
  scopes.addFactory<HomeController>(
      [&processes] {
        return new HomeController(processes,
                                  [] { return ControllerScopes::instance().get<APIs>(); });
      },
      ControllerScopes::Lifetime::Run);
  scopes.addFactory<APIs>(
      [] { return new APIs(ControllerScopes::instance().get<HomeController>()); });
}

bool resetConnectionTest(std::shared_ptr<VpnProcesses>& processes, int waitMs) {
  ControllerScopes::instance().reset();
  Navigator::instance().reset();
  // Objects released with deleteLater go now, before the programs are stopped.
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
