// The event stream on standard output: one compact JSON object per line,
// keys in ascending byte order, written whole under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace core {

using EventValue = std::variant<std::string, uint64_t>;
// std::map over std::string orders keys by unsigned byte value.
using Event = std::map<std::string, EventValue>;

// The whole line, trailing line feed included.
std::string encodeEvent(const Event& e);

class EventWriter {
 public:
  // `write` receives each complete line in one call.
  explicit EventWriter(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  // Encodes outside the lock; one write under it. Write errors are ignored.
  void emit(const Event& e);

 private:
  std::function<void(std::string_view)> write_;
  std::mutex emitMu_;
};

// Writes to the process's standard output.
EventWriter& stdoutEvents();
inline void emit(const Event& e) { stdoutEvents().emit(e); }

// The event builders, so every caller writes the same keys.
Event stateEvent(std::string_view state, std::string_view msg);
Event listeningEvent(std::string_view addr);
Event bytesEvent(uint64_t in, uint64_t out);

}  // namespace core
