// Programming errors stop the process; bad input never comes here.
#pragma once

#include <string_view>

#include "core/engine/runtimex/error.h"

namespace engine::runtimex {

// Prints `message` to stderr and aborts when `condition` is false.
void Assert(bool condition, std::string_view message);
// Aborts with the error's text when `err` is set.
void PanicOnError(const Error& err, std::string_view message);
[[noreturn]] void Panic(std::string_view message);

}  // namespace engine::runtimex
