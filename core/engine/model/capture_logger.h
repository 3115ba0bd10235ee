// A logger that keeps every line, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/model/logger.h"

namespace engine::model {

// Stores each message with its level in order of arrival, under one mutex, so threads may log
// while a test looks. The printf-style helpers of the base class end up here too.
class CaptureLogger final : public Logger {
 public:
  struct Line {
    std::string level;  // "debug", "info", "warn"
    std::string msg;
  };

  void Debug(std::string_view msg) override { Add("debug", msg); }
  void Info(std::string_view msg) override { Add("info", msg); }
  void Warn(std::string_view msg) override { Add("warn", msg); }

  // Returns a copy made under the lock, so later logging cannot disturb the caller's loop.
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Level and whole text must match exactly; a substring is not enough.
  bool Has(std::string_view level, std::string_view msg) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.level == level && l.msg == msg) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view level, std::string_view msg) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({std::string(level), std::string(msg)});
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace engine::model
