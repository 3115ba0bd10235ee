/*
 * Turns events into JSON lines and writes them out. The builders fill an Event, encodeEvent
 * renders it, and EventWriter::emit passes the finished line to its write function under a lock.
 * stdoutEvents supplies the shared writer for standard output.
 */
#include "core/events.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

#include "core/engine/bytesx/bytesx.h"

namespace core {
namespace {

void writeStdout(std::string_view line) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process without a standard output gets a null handle; the line is then dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
#else
  const char* p = line.data();
  size_t left = line.size();
  // One write() for the line; the loop only finishes a short write.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
#endif
}

}  // namespace

std::string encodeEvent(const Event& e) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : e) {
    if (!first) out.push_back(',');
    first = false;
    engine::bytesx::AppendQuoted(out, key, engine::bytesx::QuoteStyle::kJson);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      engine::bytesx::AppendQuoted(out, *s, engine::bytesx::QuoteStyle::kJson);
    } else {
      // Integers are written as plain decimal digits, never through a double, so values above 2^53
      // stay exact.
      out += std::to_string(std::get<uint64_t>(value));
    }
  }
  out += "}\n";
  return out;
}

void EventWriter::emit(const Event& e) {
  std::string line = encodeEvent(e);
  std::lock_guard<std::mutex> lock(emitMu_);
  write_(line);
}

EventWriter& stdoutEvents() {
  // Built on first use, with thread-safe initialisation; all callers share this one instance and
  // therefore one lock.
  static EventWriter w(writeStdout);
  return w;
}

Event stateEvent(std::string_view state, std::string_view msg) {
  return Event{
      {"event", std::string("state")}, {"msg", std::string(msg)}, {"state", std::string(state)}};
}

Event listeningEvent(std::string_view addr) {
  return Event{{"addr", std::string(addr)}, {"event", std::string("listening")}};
}

Event bytesEvent(uint64_t in, uint64_t out) {
  return Event{{"event", std::string("bytes")}, {"in", in}, {"out", out}};
}

}  // namespace core
