/*
 * Checks the exact text of a formatted line under a pinned time zone, then what StderrLogger
 * really writes by capturing standard error. The second part runs on the real clock, so it
 * compares only the stamp's length and separators and the text after it.
 */
#include "core/engine/model/stderr_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/testing/scoped_env.h"

namespace engine::model {
namespace {

class FormatLogLine : public ::testing::Test {
 protected:
  // Local time is what the line shows; pin the zone so the case is fixed.
  void SetUp() override {
    // TZ has to be set before resetZone, since the C library picks up the change when tzset runs.
    tz_ = std::make_unique<testing_support::ScopedEnv>("TZ", "UTC");
    resetZone();
  }
  void TearDown() override {
    // The override goes first, so that the zone is read again without it and later tests do not
    // inherit UTC.
    tz_.reset();
    resetZone();
  }
  static void resetZone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }
  std::unique_ptr<testing_support::ScopedEnv> tz_;
};

TEST_F(FormatLogLine, Format) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point t;
    const char* level;
    const char* msg;
    std::string want;
  };
  // 2026-12-15 14:03:07 UTC
  auto base = system_clock::from_time_t(1797343387);
  // 999999 microseconds are 999.999 ms and must show as .999; rounding up would need a fourth
  // digit or a carry into the seconds.
  const std::vector<Case> cases = {
      {"info", base + milliseconds(125), "info", "some message",
       "14:03:07.125 info: some message\n"},
      {"zero padded", system_clock::from_time_t(1797292861) + milliseconds(7), "warn", "w",
       "00:01:01.007 warn: w\n"},
      {"sub-millisecond truncated", base + microseconds(999999), "info", "",
       "14:03:07.999 info: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.t, c.level, c.msg), c.want) << c.name;
}

TEST(StderrLogger, LevelsAndFormatting) {
  StderrLogger log;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;  // empty: nothing written
  };
  const std::vector<Case> cases = {
      {"Info", [&] { log.Info("hello"); }, " info: hello\n"},
      {"Infof", [&] { log.Infof("n=%d s=%s", 42, "x"); }, " info: n=42 s=x\n"},
      {"Warn", [&] { log.Warn("careful"); }, " warn: careful\n"},
      {"Warnf", [&] { log.Warnf("%05.1f%%", 3.14159); }, " warn: 003.1%\n"},
      {"Debug dropped", [&] { log.Debug("noise"); }, ""},
      {"Debugf dropped", [&] { log.Debugf("noise %d", 1); }, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    c.call();
    std::string got = ::testing::internal::GetCapturedStderr();
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
      // Dropped levels leave an empty string, which the index checks below must not touch.
      continue;
    }
    // "HH:MM:SS.mmm" then the rest.
    ASSERT_EQ(got.size(), 12 + c.want.size()) << c.name << ": " << got;
    // The first 12 characters are the time, which changes from run to run.
    EXPECT_EQ(got.substr(12), c.want) << c.name;
    EXPECT_EQ(got[2], ':');
    EXPECT_EQ(got[5], ':');
    EXPECT_EQ(got[8], '.');
  }
}

}  // namespace
}  // namespace engine::model
