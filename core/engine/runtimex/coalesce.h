// Wake-up coalescing for the threads that move packets in batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace engine::runtimex {

// After a small batch a packet mover lets packets gather for a moment, as a
// network card's interrupt coalescing does: a packet to an idle mover goes on
// at once, packets right behind it wait at most kCoalesceDelay and then go
// on together, which costs one wake-up instead of one each.
inline constexpr size_t kCoalesceBelow = 32;
inline constexpr auto kCoalesceDelay = std::chrono::microseconds(300);

// Not on Windows, where the shortest sleep lasts a timer tick (1 to 15.6 ms).
inline void CoalesceAfter([[maybe_unused]] size_t batchSize) {
#ifndef _WIN32
  if (batchSize < kCoalesceBelow) std::this_thread::sleep_for(kCoalesceDelay);
#endif
}

}  // namespace engine::runtimex
