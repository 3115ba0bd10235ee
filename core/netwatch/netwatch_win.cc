// The network watcher on Windows: NotifyUnicastIpAddressChange and
// NotifyRouteChange2 for both address families.
#include "core/netwatch/netwatch_win.h"

#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <string>

namespace core::netwatch {

namespace {

using engine::Error;
using engine::Result;

// Any other family gives an empty string, which both translations below treat as nothing to
// report.
std::string addressText(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool linkLocalOrLoopback(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    // In host order the first octet is on top, so the shifts compare whole leading octets.
    const uint32_t v = ntohl(a.Ipv4.sin_addr.s_addr);
    return (v >> 24) == 127 || (v >> 16) == 0xa9fe;  // 127/8, 169.254/16
  }
  // Whatever is not AF_INET is read as IPv6 here.
  const uint8_t* b = a.Ipv6.sin6_addr.s6_addr;
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask keeps the top two bits of the second byte, which covers fe80::/10: febf:: matches
  // (0xbf & 0xc0 is 0x80), fec0:: does not.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || std::memcmp(b, loopback, 16) == 0;
}

bool multicast(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) return (ntohl(a.Ipv4.sin_addr.s_addr) >> 28) == 0xe;
  return a.Ipv6.sin6_addr.s6_addr[0] == 0xff;
}

std::optional<Change::Kind> kindOf(MIB_NOTIFICATION_TYPE type, Change::Kind added,
                                   Change::Kind removed, Change::Kind changed) {
  switch (type) {
    case MibAddInstance: return added;
    case MibDeleteInstance: return removed;
    case MibParameterNotification: return changed;
    default: return std::nullopt;  // the initial notification
  }
}

// Receives both kinds of callback and passes their translations to one handler. The callbacks hold
// a plain pointer to this object, so it must stay at one address while registered; WatchIpHelper
// creates it on the heap for that.
class IpHelperWatcher final : public Watcher {
 public:
  IpHelperWatcher(IpHelper api, ChangeHandler onChange)
      : api_(std::move(api)), onChange_(std::move(onChange)) {}
  ~IpHelperWatcher() override {
    // Cancelled in the destructor's body, while the mutex and handler that a callback in progress
    // may be using still exist. A null handle means that registration was never made.
    for (HANDLE h : {addresses_, routes_}) {
      if (h != nullptr) api_.cancel(h);
    }
  }

  // Callbacks can begin as soon as the first registration succeeds, even before this returns.
  Error Start() {
    // AF_UNSPEC asks for both address families, FALSE for no initial notification.
    NETIO_STATUS s =
        api_.notifyAddressChange(AF_UNSPEC, &IpHelperWatcher::onAddress, this, FALSE, &addresses_);
    if (s != NO_ERROR) {
      // Keeps the destructor from cancelling a registration that failed.
      addresses_ = nullptr;
      return Error::NewError("NotifyUnicastIpAddressChange: error " + std::to_string(s));
    }
    s = api_.notifyRouteChange(AF_UNSPEC, &IpHelperWatcher::onRoute, this, FALSE, &routes_);
    if (s != NO_ERROR) {
      routes_ = nullptr;
      // The address registration is still active at this point; the destructor cancels it.
      return Error::NewError("NotifyRouteChange2: error " + std::to_string(s));
    }
    return {};
  }

 private:
  static VOID NETIOAPI_API_ onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                      MIB_NOTIFICATION_TYPE type) {
    static_cast<IpHelperWatcher*>(context)->hand(AddressChange(row, type));
  }
  static VOID NETIOAPI_API_ onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row,
                                    MIB_NOTIFICATION_TYPE type) {
    static_cast<IpHelperWatcher*>(context)->hand(RouteChange(row, type));
  }
  void hand(const std::optional<Change>& c) {
    if (!c) return;
    // The two registrations may call back at the same time on different threads. As the lock is
    // held during the handler, a slow one holds up the other notifications.
    std::lock_guard lock(mu_);
    onChange_(*c);
  }

  IpHelper api_;
  ChangeHandler onChange_;
  std::mutex mu_;  // one handler call at a time
  HANDLE addresses_ = nullptr;
  HANDLE routes_ = nullptr;
};

}  // namespace

IpHelper SystemIpHelper() {
  return {NotifyUnicastIpAddressChange, NotifyRouteChange2, CancelMibChangeNotify2};
}

std::optional<Change> AddressChange(const MIB_UNICASTIPADDRESS_ROW* row,
                                    MIB_NOTIFICATION_TYPE type) {
  auto kind = kindOf(type, Change::Kind::kAddressAdded, Change::Kind::kAddressRemoved,
                     Change::Kind::kAddressChanged);
  // The null test has to come before the row's address is read.
  if (!kind || row == nullptr || linkLocalOrLoopback(row->Address)) return std::nullopt;
  const std::string addr = addressText(row->Address);
  if (addr.empty()) return std::nullopt;
  return Change{*kind, addr + "/" + std::to_string(row->OnLinkPrefixLength)};
}

std::optional<Change> RouteChange(const MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
  auto kind = kindOf(type, Change::Kind::kRouteAdded, Change::Kind::kRouteRemoved,
                     Change::Kind::kRouteChanged);
  if (!kind || row == nullptr || row->Loopback) return std::nullopt;
  const SOCKADDR_INET& dst = row->DestinationPrefix.Prefix;
  if (multicast(dst) || linkLocalOrLoopback(dst)) return std::nullopt;
  const std::string addr = addressText(dst);
  if (addr.empty()) return std::nullopt;
  return Change{*kind, addr + "/" + std::to_string(row->DestinationPrefix.PrefixLength)};
}

Result<std::unique_ptr<Watcher>> WatchIpHelper(IpHelper api, ChangeHandler onChange) {
  auto w = std::make_unique<IpHelperWatcher>(std::move(api), std::move(onChange));
  // Returning here destroys the watcher, which undoes a registration that had already succeeded.
  if (Error err = w->Start()) return err;
  return std::unique_ptr<Watcher>(std::move(w));
}

Result<std::unique_ptr<Watcher>> WatchSystem(ChangeHandler onChange) {
  return WatchIpHelper(SystemIpHelper(), std::move(onChange));
}

}  // namespace core::netwatch
