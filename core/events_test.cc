/*
 * Pins the exact bytes of encoded events and checks that concurrent emits reach the write function
 * as whole lines. The second test replaces standard output with a callback that collects each
 * write.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(EncodeEvent, LinesAreByteExact) {
  struct Case {
    const char* name;
    Event event;
    std::string want;
  };
  // The largest uint64_t, 18446744073709551615, would lose digits if it passed through a double.
  // In the last case "B" (0x42) sorts before "a" (0x61) and "b" (0x62), whatever the insertion
  // order.
  const std::vector<Case> cases = {
      {"connecting", stateEvent("connecting", ""),
       "{\"event\":\"state\",\"msg\":\"\",\"state\":\"connecting\"}\n"},
      {"listening", listeningEvent("127.0.0.1:53211"),
       "{\"addr\":\"127.0.0.1:53211\",\"event\":\"listening\"}\n"},
      {"bytes are integers", bytesEvent(104857, 20480),
       "{\"event\":\"bytes\",\"in\":104857,\"out\":20480}\n"},
      {"bytes past 2^53", bytesEvent(18446744073709551615ull, 0),
       "{\"event\":\"bytes\",\"in\":18446744073709551615,\"out\":0}\n"},
      {"failed", stateEvent("failed", "listen: bind 127.0.0.1:1: Permission denied"),
       "{\"event\":\"state\",\"msg\":\"listen: bind 127.0.0.1:1: Permission "
       "denied\",\"state\":\"failed\"}\n"},
      {"keys sorted by byte value",
       Event{{"b", std::string("1")}, {"B", std::string("2")}, {"a", uint64_t{3}}},
       "{\"B\":\"2\",\"a\":3,\"b\":\"1\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEvent(c.event), c.want) << c.name;
}

// Lines from several threads arrive whole, one per write.
TEST(EventWriter, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> writes;
  std::mutex mu;
  EventWriter w([&](std::string_view line) {
    // Protects the vector independently of the writer's own lock, which is what the test examines.
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(line);
  });
  const int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads send short lines and even ones 300-character messages, so lines of very
        // different length compete.
        if (t % 2)
          w.emit(bytesEvent(i, t));
        else
          w.emit(stateEvent("reconnecting", std::string(300, 'x')));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : writes) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");
    // The first line feed is also the last character, so no write holds two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace core
