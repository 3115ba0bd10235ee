// The network watcher on Linux: a NETLINK_ROUTE socket subscribed to the
// link, address and route groups of both address families.
#include "core/netwatch/netwatch_posix.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/thread_name.h"

namespace core::netwatch {

const engine::Error ErrNotificationsLost = engine::Error::NewError("netlink: notifications lost");

namespace {

using engine::Error;
using engine::Result;

// An attribute's payload, found by type among `attrs`; empty when absent.
struct Attrs {
  std::span<const uint8_t> all;

  // Walks the attributes from the start and returns the payload of the first match as a view into
  // `all`. An absent attribute and one with no payload look the same to the caller: both are
  // empty.
  std::span<const uint8_t> Find(uint16_t type) const {
    size_t at = 0;
    while (at + sizeof(rtattr) <= all.size()) {
      rtattr a;
      // Copied out because nothing guarantees that the bytes are aligned for an rtattr.
      std::memcpy(&a, all.data() + at, sizeof a);
      // A length below the header's would make the payload size wrap, and zero would never
      // advance; one past the end would reach outside the span. The walk ends at either.
      if (a.rta_len < sizeof(rtattr) || at + a.rta_len > all.size()) break;
      if (a.rta_type == type) return all.subspan(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
      // Attributes start on four-byte boundaries: one of length 5 is followed by the next at
      // offset 8.
      at += RTA_ALIGN(a.rta_len);
    }
    return {};
  }
};

// Gives an empty string for a family or size that does not fit, which callers take as "no change
// to report". The size checks matter because inet_ntop reads 4 or 16 bytes whatever the span
// holds.
std::string addressText(uint8_t family, std::span<const uint8_t> raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && raw.size() == 4) {
    inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
  } else if (family == AF_INET6 && raw.size() == 16) {
    inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
  }
  return buf;
}

// Keeps no record of known addresses, so a repeated RTM_NEWADDR for the same address is reported
// as added again.
std::optional<Change> addressChange(uint16_t type, std::span<const uint8_t> body) {
  ifaddrmsg m;
  if (body.size() < sizeof m) return std::nullopt;
  std::memcpy(&m, body.data(), sizeof m);
  // Link-local and host addresses never carry the way to a server.
  if (m.ifa_scope >= RT_SCOPE_LINK) return std::nullopt;
  // The record is 8 bytes, already aligned, so this offset cannot pass the size checked above.
  Attrs attrs{body.subspan(NLMSG_ALIGN(sizeof m))};
  // IFA_LOCAL is our own end of a point-to-point link; IFA_ADDRESS else.
  std::span<const uint8_t> raw = attrs.Find(IFA_LOCAL);
  if (raw.empty()) raw = attrs.Find(IFA_ADDRESS);
  const std::string addr = addressText(m.ifa_family, raw);
  if (addr.empty()) return std::nullopt;
  return Change{type == RTM_NEWADDR ? Change::Kind::kAddressAdded : Change::Kind::kAddressRemoved,
                addr + "/" + std::to_string(m.ifa_prefixlen)};
}

std::optional<Change> routeChange(uint16_t type, std::span<const uint8_t> body) {
  rtmsg m;
  if (body.size() < sizeof m) return std::nullopt;
  std::memcpy(&m, body.data(), sizeof m);
  Attrs attrs{body.subspan(NLMSG_ALIGN(sizeof m))};
  uint32_t table = m.rtm_table;
  // The header's table field has only 8 bits; the attribute carries the full 32-bit number and
  // takes precedence when present.
  if (auto t = attrs.Find(RTA_TABLE); t.size() == 4) std::memcpy(&table, t.data(), 4);
  // The local table follows the addresses; clones and multicast are not ways out.
  if (table != RT_TABLE_MAIN || m.rtm_type != RTN_UNICAST || (m.rtm_flags & RTM_F_CLONED)) {
    return std::nullopt;
  }
  std::string dst;
  if (auto raw = attrs.Find(RTA_DST); !raw.empty()) {
    dst = addressText(m.rtm_family, raw);
  } else if (m.rtm_dst_len == 0) {
    dst = m.rtm_family == AF_INET6 ? "::" : m.rtm_family == AF_INET ? "0.0.0.0" : "";
  }
  if (dst.empty()) return std::nullopt;
  return Change{type == RTM_NEWROUTE ? Change::Kind::kRouteAdded : Change::Kind::kRouteRemoved,
                dst + "/" + std::to_string(m.rtm_dst_len)};
}

}  // namespace

// Reads the messages one after another and returns their changes in the same order. Link state
// stays in linkUp_ between calls, so one parser must see the datagrams in the order they arrived.
std::vector<Change> RtnetlinkParser::Parse(std::span<const uint8_t> datagram) {
  std::vector<Change> out;
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + at, sizeof h);
    // Without the lower bound the body's length would wrap below, and a length of zero would loop
    // for ever. Changes read before a bad length are still returned.
    if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > datagram.size()) break;
    const std::span<const uint8_t> body =
        datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    std::optional<Change> c;
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        ifinfomsg m;
        // Leaves the switch only: a link message that is too short is skipped and the next one is
        // still read.
        if (body.size() < sizeof m) break;
        std::memcpy(&m, body.data(), sizeof m);
        const std::string index = std::to_string(m.ifi_index);
        if (h.nlmsg_type == RTM_DELLINK) {
          // Forgetting the link makes a later one with the same index count as new, so its first
          // state is reported.
          linkUp_.erase(m.ifi_index);
          c = Change{Change::Kind::kLinkDown, index};
          break;
        }
        // A link says much besides (statistics, wireless events): only a
        // change of whether it carries traffic counts.
        const bool up = (m.ifi_flags & IFF_UP) && (m.ifi_flags & IFF_RUNNING);
        // A link not heard of before is reported whatever its state; after that only a flip is.
        // Running, running, stopped gives up, nothing, down.
        auto [it, fresh] = linkUp_.try_emplace(m.ifi_index, up);
        if (!fresh && it->second == up) break;
        it->second = up;
        c = Change{up ? Change::Kind::kLinkUp : Change::Kind::kLinkDown, index};
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: c = addressChange(h.nlmsg_type, body); break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: c = routeChange(h.nlmsg_type, body); break;
      default: break;
    }
    if (c) out.push_back(std::move(*c));
    // Messages are padded to four bytes: one of length 45 puts the next at 48. If the padding runs
    // past the end, the loop condition stops the reading.
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

namespace {

// Owns both descriptors: the netlink socket and an eventfd that exists to wake a waiting poll.
class KernelSource final : public NetlinkSource {
 public:
  KernelSource(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~KernelSource() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::vector<uint8_t>> Receive() override {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::NewError("netlink: poll failed");
      // Looked at before the socket, so closing wins over datagrams still queued. The eventfd is
      // never read and stays readable, which makes every later Receive fail too.
      if (fds[1].revents != 0) return Error::NewError("netlink: closed");
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      // Must not block, since a wait here would not notice Close; all waiting is done in poll.
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        // An interrupted poll also comes through here: with no datagram waiting, the read gives
        // EAGAIN and the loop polls again.
        if (errno == EINTR || errno == EAGAIN) continue;
        // The socket is still usable after an overrun, so this gets an error of its own that lets
        // the watcher carry on.
        if (errno == ENOBUFS) return ErrNotificationsLost;
        return Error::NewError(std::string("netlink: ") + std::strerror(errno));
      }
      // Only the kernel speaks for the machine's network.
      if (from.nl_pid != 0) continue;
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }

  void Close() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_, wake_;
};

class NetlinkWatcher final : public Watcher {
 public:
  NetlinkWatcher(std::unique_ptr<NetlinkSource> source, ChangeHandler onChange)
      : source_(std::move(source)), onChange_(std::move(onChange)) {
    // Started in the body, once the source and the handler that run() uses are in place.
    thread_ = std::thread([this] { run(); });
  }
  ~NetlinkWatcher() override {
    // Closing has to come before the join, or the thread could wait in Receive for ever. The join
    // also waits for a running handler, so a handler must not destroy its own watcher.
    source_->Close();
    thread_.join();
  }

 private:
  void run() {
    core::nameThisThread("netwatch");
    RtnetlinkParser parser;
    for (;;) {
      Result<std::vector<uint8_t>> d = source_->Receive();
      if (!d.Ok()) {
        // Lost notifications are passed on as a change and reading continues; any other error ends
        // the thread, with no word to the handler.
        if (!d.Err().Is(ErrNotificationsLost)) return;
        onChange_(Change{Change::Kind::kLost, ""});
        continue;
      }
      for (const Change& c : parser.Parse(*d)) onChange_(c);
    }
  }

  std::unique_ptr<NetlinkSource> source_;
  ChangeHandler onChange_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> WatchNetlink(std::unique_ptr<NetlinkSource> source,
                                      ChangeHandler onChange) {
  return std::make_unique<NetlinkWatcher>(std::move(source), std::move(onChange));
}

Result<std::unique_ptr<Watcher>> WatchSystem(ChangeHandler onChange) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::NewError(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  // Binding joins the groups, so changes made before this point are not reported.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Error::NewError(std::string("netlink bind: ") + std::strerror(e));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return Error::NewError(std::string("eventfd: ") + std::strerror(e));
  }
  // From here the source owns both descriptors and closes them when the watcher is destroyed.
  return WatchNetlink(std::make_unique<KernelSource>(fd, wake), std::move(onChange));
}

}  // namespace core::netwatch
