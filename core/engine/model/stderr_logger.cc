/*
 * Builds a time-stamped line in memory and hands it to standard error in a single write call,
 * without a lock or a retry.
 */
#include "core/engine/model/stderr_logger.h"

#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace engine::model {

std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view level,
                          std::string_view msg) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  // to_time_t may round; take the milliseconds from the same whole second.
  auto ms = duration_cast<milliseconds>(t - system_clock::from_time_t(secs)).count();
  // If t is 10.600 s and secs was rounded to 11, ms is -400; this turns them into 10 and 600. It
  // must come before the local time conversion, which uses secs.
  if (ms < 0) {
    --secs;
    ms += 1000;
  }
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  // "HH:MM:SS.mmm" takes 12 characters plus the terminating null.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  std::string line = stamp;
  line.push_back(' ');
  line.append(level);
  line += ": ";
  line.append(msg);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view level, std::string_view msg) {
  std::string line = formatLogLine(std::chrono::system_clock::now(), level, msg);
#ifdef _WIN32
  _write(2, line.data(), static_cast<unsigned>(line.size()));
#else
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
#endif
}

}  // namespace engine::model
