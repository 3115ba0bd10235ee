/*
 * Turns a comma-separated list of name=duration items into settings that start from the defaults.
 * Each item is split at its first '=' and overwrites its field, so a name given twice keeps the
 * last value. The first bad item ends the parse with an error quoting it, and no partial settings
 * come back.
 */
#include "core/session_settings.h"

#include <charconv>
#include <optional>
#include <string>

namespace core {

namespace {

// A whole number of milliseconds or seconds, above zero and below a day.
std::optional<std::chrono::nanoseconds> duration(std::string_view s) {
  std::chrono::nanoseconds unit;
  // Tested before "s", because "500ms" ends in "s" too and would leave "500m", which is no number.
  if (s.ends_with("ms")) {
    unit = std::chrono::milliseconds(1);
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    unit = std::chrono::seconds(1);
    s.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || n <= 0) return std::nullopt;
  // Dividing the limit avoids overflow in the product. For seconds the limit is 86400, so "86399s"
  // passes and "86400s" does not.
  if (n >= std::chrono::nanoseconds(std::chrono::hours(24)) / unit) return std::nullopt;
  return unit * n;
}

}  // namespace

engine::Result<SessionSettings> parseSessionSettings(std::string_view text) {
  SessionSettings s;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    auto d = eq == std::string_view::npos ? std::nullopt : duration(item.substr(eq + 1));
    std::chrono::nanoseconds* field = name == "health"           ? &s.healthPeriod
                                      : name == "health-timeout" ? &s.healthTimeout
                                      : name == "handshake"      ? &s.handshakeWindow
                                      : name == "backoff"        ? &s.backoff
                                      : name == "hold"           ? &s.proxyHold
                                                                 : nullptr;
    if (field == nullptr || !d) {
      return engine::Error::NewError(std::string("bad ") + kTimersEnv + " item \"" +
                                     std::string(item) + "\"");
    }
    *field = *d;
  }
  return s;
}

}  // namespace core
