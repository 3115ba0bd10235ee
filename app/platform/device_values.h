#pragma once
// What the machine says about itself, for the device identity and the
// account calls. One implementation per OS (platform/<os>/device_values_*.cpp);
// kept free of Qt so the Windows one can be checked with a bare cross compiler.

#include <optional>
#include <string>

namespace device_values {

// The machine identifier: on Windows the registry's SQMClient "MachineId";
// on Linux derived from the system's machine id. None when unavailable.
std::optional<std::string> machineId();
// The computer's network name.
std::string computerName();
// The signed-in user's account name.
std::string userName();
// The system's product name, e.g. "Windows 11 Pro" or "Debian GNU/Linux 12 (bookworm)".
std::string osProductName();
// The platform name the backend is told: "windows" or "linux".
std::string platformName();

}  // namespace device_values
