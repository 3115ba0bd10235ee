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
  const std::vector<Case> cases = {
      {"connecting", stateEvent("connecting", ""), "{\"event\":\"state\",\"msg\":\"\",\"state\":\"connecting\"}\n"},
      {"listening", listeningEvent("127.0.0.1:53211"),
       "{\"addr\":\"127.0.0.1:53211\",\"event\":\"listening\"}\n"},
      {"bytes are integers", bytesEvent(104857, 20480), "{\"event\":\"bytes\",\"in\":104857,\"out\":20480}\n"},
      {"bytes past 2^53", bytesEvent(18446744073709551615ull, 0),
       "{\"event\":\"bytes\",\"in\":18446744073709551615,\"out\":0}\n"},
      {"failed", stateEvent("failed", "listen: bind 127.0.0.1:1: Permission denied"),
       "{\"event\":\"state\",\"msg\":\"listen: bind 127.0.0.1:1: Permission denied\",\"state\":\"failed\"}\n"},
      {"keys sorted by byte value", Event{{"b", std::string("1")}, {"B", std::string("2")}, {"a", uint64_t{3}}},
       "{\"B\":\"2\",\"a\":3,\"b\":\"1\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEvent(c.event), c.want) << c.name;
}

TEST(AppendJsonString, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline tab return", "a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"other controls", std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"html characters", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\\u2028y\\u2029z\""},
      {"valid multibyte kept", "\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9\""},
      {"lone continuation byte", "a\x80" "b", "\"a\\ufffdb\""},
      {"truncated sequence at end", "a\xE4\xB8", "\"a\\ufffd\\ufffd\""},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate half", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"invalid lead bytes", "\xFF\xFE", "\"\\ufffd\\ufffd\""},
      {"DEL passes", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Lines from several threads arrive whole, one per write.
TEST(EventWriter, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> writes;
  std::mutex mu;
  EventWriter w([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(line);
  });
  const int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2) w.emit(bytesEvent(i, t));
        else w.emit(stateEvent("reconnecting", std::string(300, 'x')));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : writes) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace core
