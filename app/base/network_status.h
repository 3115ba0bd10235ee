#pragma once
// The network-connectivity seam: whether the machine has any network at all,
// from Qt's network information (NetworkManager on Linux, the system on
// Windows). True when the platform cannot tell, so a missing service never
// blocks a connection. Tests set an override.

#include <functional>

namespace NetworkStatus {

bool hasNetwork();
// An empty function drops the override.
void setOverride(std::function<bool()> hasNetwork);

}  // namespace NetworkStatus
