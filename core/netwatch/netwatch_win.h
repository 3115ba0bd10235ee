// Windows's side of the network watcher: the IP Helper's notifications of
// unicast addresses and routes, as translations of its rows and a watcher
// over a table of its functions (the system's, or a test's).
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
// After the two above.
#include <iphlpapi.h>
#include <netioapi.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/engine/runtimex/error.h"
#include "core/netwatch/netwatch.h"

namespace core::netwatch {

// The three calls the watcher makes.
struct IpHelper {
  std::function<NETIO_STATUS(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN,
                             HANDLE*)>
      notifyAddressChange;  // NotifyUnicastIpAddressChange
  std::function<NETIO_STATUS(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*)>
      notifyRouteChange;                       // NotifyRouteChange2
  std::function<NETIO_STATUS(HANDLE)> cancel;  // CancelMibChangeNotify2
};

IpHelper SystemIpHelper();

// What a notification says about the way out of the machine: nothing for
// link-local and loopback addresses, loopback and multicast routes, and the
// initial notification.
std::optional<Change> AddressChange(const MIB_UNICASTIPADDRESS_ROW* row,
                                    MIB_NOTIFICATION_TYPE type);
std::optional<Change> RouteChange(const MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type);

// Registers for both kinds of notification, of both address families;
// the handler runs on the system's threads, one call at a time. Destroying
// the watcher cancels both registrations, which waits for callbacks in
// progress.
engine::Result<std::unique_ptr<Watcher>> WatchIpHelper(IpHelper api, ChangeHandler onChange);

}  // namespace core::netwatch
