#pragma once
// What a test of the connection controller builds and undoes, as the
// composition root would: the launcher's VpnProcesses over scripted or real
// programs, and the factories of the connection controller, which is handed
// it, and of the catalogue client its usage reports go to.

#include <QString>
#include <memory>

#include "app/connection/process_vpn_backend.h"

// Adds the HomeController factory (for the whole run, as the root's) over
// whatever `processes` holds when the controller is made, and the APIs
// factory (for the screen on top, as the root's).
void addConnectionFactories(const std::shared_ptr<VpnProcesses>& processes);

// Undoes what a test left behind: every controller (the next test gets a
// fresh HomeController and backend), the screen stack, the tunnel programs
// (the VpnProcesses is stopped and dropped) and the store. False when a
// program did not end within `waitMs`.
bool resetConnectionTest(std::shared_ptr<VpnProcesses>& processes, int waitMs);
