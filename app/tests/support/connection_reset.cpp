#include "app/tests/support/connection_reset.h"

#include <QCoreApplication>
#include <QTest>

#include "app/helpers/controller_registry.h"
#include "app/helpers/navigator.h"
#include "app/helpers/pref.h"
#include "app/services/vpn/process_vpn_backend.h"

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
