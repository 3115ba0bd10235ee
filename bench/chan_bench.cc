// Packets through one inter-layer queue: a producer thread sends 1400-byte
// packets, the benchmark thread receives them in a Select with a shutdown
// case, as every engine worker does. Capacity 0 is the hand-over used
// between most layers.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/engine/runtimex/chan.h"

namespace engine::runtimex {
namespace {

void HandOver(benchmark::State& state) {
  Chan<std::vector<uint8_t>> q(static_cast<size_t>(state.range(0)));
  Signal shutdown;
  std::thread producer([&] {
    while (q.Send(std::vector<uint8_t>(1400), &shutdown)) {
    }
  });
  std::optional<std::vector<uint8_t>> packet;
  for (auto _ : state) {
    Select({SignalCase(shutdown), q.RecvCase(&packet)});
    benchmark::DoNotOptimize(packet);
  }
  shutdown.Fire();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandOver)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace engine::runtimex

BENCHMARK_MAIN();
