// The worker manager of one tunnel session. Every layer runs one or more
// long-lived workers; any worker that returns starts the shutdown of the
// whole session, and the tunnel's close waits until all have returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/model/logger.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"

namespace engine::workers {

// "worker is shutting down": a hand-over abandoned at the shutdown signal.
extern const Error ErrShuttingDown;

class Manager {
 public:
  // `logger` must outlive the manager.
  explicit Manager(model::Logger& logger);
  // Keeps the logger alive as long as the manager.
  explicit Manager(std::shared_ptr<model::Logger> logger);
  // Joins the workers; they must have returned (WaitWorkersShutdown).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs `fn` on a new thread and counts it as running until it calls
  // OnWorkerDone.
  void StartWorker(std::function<void()> fn);
  // Logs "<name>: worker done" at debug level; takes the worker off the count.
  void OnWorkerDone(std::string_view name);
  // Requests the stop; only the first call does anything.
  void StartShutdown();
  // Fired once the stop is requested: every worker watches it in each
  // blocking step.
  const runtimex::Signal& ShouldShutdown() const { return shouldShutdown_; }
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Waits until every started worker has reported done, then joins them.
  // Must not be called from a worker.
  void WaitWorkersShutdown();

 private:
  struct Fire {
    runtimex::Signal* signal;
    void operator()() const { signal->Fire(); }
  };

  std::shared_ptr<model::Logger> owned_;
  model::Logger& logger_;
  std::stop_source stop_;
  runtimex::Signal shouldShutdown_;
  std::stop_callback<Fire> fireOnStop_{stop_.get_token(), Fire{&shouldShutdown_}};

  std::mutex mu_;
  std::condition_variable allDone_;
  size_t running_ = 0;  // the wait group
  std::vector<std::jthread> threads_;
};

// Put first in a worker's body: when the worker returns, for whatever reason,
// it reports done and starts the shutdown of the whole session.
class OnReturn {
 public:
  OnReturn(Manager& m, const char* name) : m_(m), name_(name) {}
  ~OnReturn() {
    m_.OnWorkerDone(name_);
    m_.StartShutdown();
  }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  Manager& m_;
  const char* name_;
};

}  // namespace engine::workers
