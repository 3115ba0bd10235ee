// Diagnostic lines on standard error: "HH:MM:SS.mmm level: message".
#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

namespace core {

// One line, trailing line feed included, with `t` shown as local time.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view level,
                          std::string_view msg);

// Writes one line for now to standard error. Not locked: one write per line.
void logLine(std::string_view level, std::string_view msg);

// printf-style formatting into a std::string.
std::string vformat(const char* format, va_list args);

// The engine's logger: Info and Warn go to standard error, Debug is dropped.
class stderrLogger {
 public:
  virtual ~stderrLogger() = default;
  virtual void Debug(const std::string& msg);
  virtual void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void Info(const std::string& msg);
  virtual void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void Warn(const std::string& msg);
  virtual void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace core
