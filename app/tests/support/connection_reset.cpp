#include "app/tests/support/connection_reset.h"

#include <QCoreApplication>
#include <QTest>

#include "app/connection/process_vpn_backend.h"
#include "app/shell/controller_registry.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"

bool resetConnectionTest(int waitMs) {
  ControllerRegistry::instance().reset();
  Navigator::instance().reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ProcessVpnBackend::resetForTests();
  const bool ended =
      QTest::qWaitFor([] { return ProcessVpnBackend::childrenRunning() == 0; }, waitMs);
  Pref::closeStore();
  return ended;
}
