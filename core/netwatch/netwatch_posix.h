// Linux's side of the network watcher: rtnetlink's notifications of links,
// addresses and routes, as a parser over the kernel's datagrams and a
// watcher over a source of them (the kernel's socket, or a test's
// recording).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/runtimex/error.h"
#include "core/netwatch/netwatch.h"

namespace core::netwatch {

// Reads what the kernel's rtnetlink datagrams say about the way out of the
// machine: links going up or down (only when that changes), addresses of
// global or site scope added or removed, unicast routes of the main table
// added or removed. Anything else (other tables, link-local addresses,
// statistics, unknown messages) says nothing; a malformed message ends the
// datagram's reading.
class RtnetlinkParser {
 public:
  std::vector<Change> Parse(std::span<const uint8_t> datagram);

 private:
  // Whether each link was up and running when last heard of.
  std::map<int32_t, bool> linkUp_;
};

// Given by a source whose kernel dropped notifications (its buffer ran
// over): "netlink: notifications lost".
extern const engine::Error ErrNotificationsLost;

// Where the datagrams come from.
class NetlinkSource {
 public:
  virtual ~NetlinkSource() = default;
  // Waits for the next datagram; ErrNotificationsLost when some were lost,
  // any other error once closed or broken.
  virtual engine::Result<std::vector<uint8_t>> Receive() = 0;
  // Makes a waiting and every later Receive fail.
  virtual void Close() = 0;
};

// A watcher reading `source` on a thread of its own until destroyed or the
// source fails.
std::unique_ptr<Watcher> WatchNetlink(std::unique_ptr<NetlinkSource> source,
                                      ChangeHandler onChange);

}  // namespace core::netwatch
