/*
 * Ends the process on a broken assumption: Assert and PanicOnError both go through Panic, which
 * writes one "panic: " line to stderr, flushes it and aborts.
 */
#include "core/engine/runtimex/runtimex.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace engine::runtimex {

void Panic(std::string_view message) {
  std::string line = "panic: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

void Assert(bool condition, std::string_view message) {
  if (!condition) Panic(message);
}

void PanicOnError(const Error& err, std::string_view message) {
  if (err) Panic(std::string(message) + ": " + err.Text());
}

}  // namespace engine::runtimex
