// Diagnostic lines on standard error: "HH:MM:SS.mmm level: message".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/engine/model/logger.h"

namespace engine::model {

// One line, trailing line feed included, with `t` shown as local time.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view level,
                          std::string_view msg);

// Writes one line for now to standard error. Not locked: one write per line.
void logLine(std::string_view level, std::string_view msg);

// The one diagnostic logger of the process: the default of every engine
// configuration and the one the session runner hands in. Info and Warn go to
// standard error, Debug is dropped. The printf-style forms format first and
// come through these.
class StderrLogger final : public engine::model::Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view msg) override { logLine("info", msg); }
  void Warn(std::string_view msg) override { logLine("warn", msg); }
};

}  // namespace engine::model
