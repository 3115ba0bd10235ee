/*
 * Checks the rtnetlink parser and the watcher's thread against a recording of real datagrams, so
 * no live network is needed. The recording is split into steps, and kRecordedChanges holds the
 * descriptions expected from each. The parser test compares them step by step, the damage test
 * alters copies of the first datagram, and the watcher test plays all steps through a fake source
 * on the watcher's own thread. The expected list and the recording's steps must match in number
 * and order.
 */
#include "core/netwatch/netwatch_posix.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace core::netwatch {
namespace {

using Bytes = std::vector<uint8_t>;
using engine::Error;
using engine::Result;

// Takes two digits at a time, so "0aff" gives 0x0a, 0xff. An odd last digit is ignored, and stoi
// throws on a pair that does not begin with a hex digit.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The recording: each step's command and the datagrams the kernel sent.
struct Step {
  std::string command;
  std::vector<Bytes> datagrams;
};

// A "# step: " line opens a step, other lines starting with # are skipped, and each remaining line
// is one datagram in hex. Datagrams before the first step are dropped.
std::vector<Step> recording() {
  std::ifstream in(std::string(NETWATCH_TESTDATA) + "/rtnetlink_roam.txt");
  EXPECT_TRUE(in) << "the recording is missing";
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# step: ", 0) == 0) {
      steps.push_back({line.substr(8), {}});
    } else if (!line.empty() && line[0] != '#' && !steps.empty()) {
      steps.back().datagrams.push_back(fromHex(line));
    }
  }
  return steps;
}

std::vector<std::string> described(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(Describe(c));
  return out;
}

// What each step of the recording says, read as one watcher reads them:
// the link-local IPv6 address, the local table's routes and the link's other
// news say nothing.
const std::vector<std::vector<std::string>> kRecordedChanges = {
    {"address added 10.201.1.1/30"},
    {"link 432 down", "route added 10.201.1.0/30", "route added fe80::/64", "link 432 up"},
    {"address removed 10.201.1.1/30", "route removed 10.201.1.0/30", "address added 10.201.1.5/30",
     "route added 10.201.1.4/30", "route added 10.201.1.2/32"},
    {"route added 0.0.0.0/0"},
    // IPv4 routes go with the link without a word: the link says it.
    {"link 432 down", "route removed fe80::/64"},
    {"route added 10.201.1.4/30", "route added fe80::/64", "link 432 up"},
    {"route added fd00::/64", "address added fd00::5/64"},
};

TEST(RtnetlinkParser, RecordedRoamStepByStep) {
  const auto& want = kRecordedChanges;
  const std::vector<Step> steps = recording();
  ASSERT_EQ(steps.size(), want.size());
  // One parser for all steps, because link states carry over: the link going down in the fifth
  // step is reported as a change from the up of the second.
  RtnetlinkParser parser;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].command);
    std::vector<Change> got;
    for (const Bytes& d : steps[i].datagrams) {
      for (Change& c : parser.Parse(d)) got.push_back(std::move(c));
    }
    EXPECT_EQ(described(got), want[i]);
  }
}

// Whatever the bytes, the parser reads what precedes the damage and stops.
TEST(RtnetlinkParser, DamagedDatagrams) {
  // The 76 bytes are a 16-byte header, an 8-byte ifaddrmsg and 52 bytes of attributes.
  const Bytes addrAdded = recording().at(0).datagrams.at(0);  // 76 bytes, one message
  // Overwrites bytes in a copy, low byte first. Offset 0 holds the message length, 4 its type and
  // 24 the first attribute's length. A message length of 20 leaves a 4-byte body, too short for
  // the 8-byte record.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = addrAdded;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  Bytes twice = addrAdded;
  twice.insert(twice.end(), addrAdded.begin(), addrAdded.end());
  struct Case {
    const char* name;
    Bytes datagram;
    size_t want;
  } cases[] = {
      {"whole", addrAdded, 1},
      {"two messages", twice, 2},
      {"empty", {}, 0},
      {"cut inside the header", Bytes(addrAdded.begin(), addrAdded.begin() + 10), 0},
      {"cut inside the message", Bytes(addrAdded.begin(), addrAdded.end() - 4), 0},
      {"length shorter than a header", with(0, {8, 0, 0, 0}), 0},
      {"length past the end", with(0, {0xff, 0xff, 0, 0}), 0},
      {"body shorter than its record", with(0, {20, 0, 0, 0}), 0},
      {"attribute length past the end", with(24, {0xff, 0x7f}), 0},
      {"attribute length zero", with(24, {0, 0}), 0},
      {"unknown message type", with(4, {0x42, 0}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, so none depends on what an earlier one left behind.
    RtnetlinkParser parser;
    EXPECT_EQ(parser.Parse(c.datagram).size(), c.want);
  }
}

// The recording as a source: every datagram once, then notifications the
// kernel lost, then nothing until closed, as the kernel's socket is.
class RecordedSource final : public NetlinkSource {
 public:
  explicit RecordedSource(std::deque<Result<Bytes>> items) : items_(std::move(items)) {}

  Result<Bytes> Receive() override {
    std::unique_lock lock(mu_);
    // Once the items run out this blocks like a quiet socket, until Close wakes it.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Tested before the queue, so closing ends the reading even with items left, as in the
    // kernel's source.
    if (closed_) return Error::NewError("closed");
    Result<Bytes> r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Bytes>> items_;
  bool closed_ = false;
};

TEST(NetlinkWatcher, HandsOnEveryChangeInOrderUntilDestroyed) {
  std::deque<Result<Bytes>> items;
  std::vector<std::string> want;
  for (const Step& s : recording()) {
    for (const Bytes& d : s.datagrams) items.push_back(d);
  }
  for (const auto& step : kRecordedChanges) want.insert(want.end(), step.begin(), step.end());
  items.push_back(ErrNotificationsLost);
  want.push_back("notifications lost");
  // A datagram after the loss shows that the watcher keeps reading. It is the default route of the
  // fourth step, whose parsing does not depend on link state.
  items.push_back(recording().at(3).datagrams.at(0));
  want.push_back("route added 0.0.0.0/0");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Declared after the mutex, condition and list its handler uses, so it is destroyed first if an
  // assertion returns early.
  auto watcher =
      WatchNetlink(std::make_unique<RecordedSource>(std::move(items)), [&](const Change& c) {
        std::lock_guard lock(mu);
        got.push_back(Describe(c));
        cv.notify_all();
      });
  {
    // The inner scope releases the lock before the watcher is destroyed; holding it across the
    // join could leave a handler waiting for it and the join never ending.
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= want.size(); }))
        << got.size() << " changes";
    EXPECT_EQ(got, want);
  }
  watcher.reset();  // closes the source and joins: no handler call after this
}

}  // namespace
}  // namespace core::netwatch
