/*
 * Exercises Manager with real threads: simultaneous returns, workers blocked on the shutdown
 * signal, no workers, and a worker started by another. Workers call OnWorkerDone and StartShutdown
 * by hand, without OnReturn.
 */
#include "core/engine/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/engine/model/capture_logger.h"

namespace engine::workers {
namespace {

using namespace std::chrono_literals;

TEST(ManagerTest, WorkersReturningTogetherShutDownOnceAndAreAllWaitedFor) {
  model::CaptureLogger log;
  Manager m(log);
  std::promise<void> go;
  // Each worker holds a copy of the shared future, so one set_value releases both together.
  std::shared_future<void> start = go.get_future().share();
  std::atomic<int> returned{0};
  for (const char* name : {"a", "b"}) {
    m.StartWorker([&, name, start] {
      start.wait();
      returned++;
      m.OnWorkerDone(name);
      m.StartShutdown();
    });
  }
  // Both workers are still held at `start`, so nothing can have requested the stop yet.
  EXPECT_FALSE(m.ShouldShutdown().Fired());
  go.set_value();
  m.WaitWorkersShutdown();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(m.ShouldShutdown().Fired());
  EXPECT_TRUE(m.StopToken().stop_requested());
  EXPECT_TRUE(log.Has("debug", "a: worker done"));
  EXPECT_TRUE(log.Has("debug", "b: worker done"));
  m.StartShutdown();  // later calls do nothing
  // A second wait finds the count at zero and the thread list already emptied.
  m.WaitWorkersShutdown();
}

TEST(ManagerTest, ShutdownEndsWorkersWaitingOnIt) {
  model::NullLogger log;
  Manager m(log);
  for (int i = 0; i < 8; ++i) {
    m.StartWorker([&] {
      m.ShouldShutdown().Wait();
      m.OnWorkerDone("waiter");
      m.StartShutdown();
    });
  }
  // Waiting on another thread lets the test put a time limit on it.
  auto waited = std::async(std::launch::async, [&] { m.WaitWorkersShutdown(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "returned before any worker";
  m.StartShutdown();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
}

TEST(ManagerTest, WaitWithNoWorkersReturnsAtOnce) {
  model::NullLogger log;
  Manager m(log);
  m.WaitWorkersShutdown();
}

TEST(ManagerTest, WorkerStartedByAWorkerIsWaitedFor) {
  model::NullLogger log;
  Manager m(log);
  std::atomic<bool> innerRan{false};
  m.StartWorker([&] {
    // Started before the outer worker reports, so the count goes 1, 2, 1, 0 and cannot touch zero
    // while the inner one runs.
    m.StartWorker([&] {
      m.ShouldShutdown().Wait();
      innerRan = true;
      m.OnWorkerDone("inner");
    });
    m.OnWorkerDone("outer");
    m.StartShutdown();
  });
  m.WaitWorkersShutdown();
  EXPECT_TRUE(innerRan.load());
}

}  // namespace
}  // namespace engine::workers
