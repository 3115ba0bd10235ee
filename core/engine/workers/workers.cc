/*
 * Counts workers from StartWorker to OnWorkerDone and keeps their threads until they are joined.
 * `mu_` guards the count and the thread list; the stop request goes through `stop_` without it.
 * The report that brings the count to zero wakes WaitWorkersShutdown, which then joins.
 */
#include "core/engine/workers/workers.h"

#include <string>

#include "core/engine/runtimex/runtimex.h"

namespace engine::workers {

const Error ErrShuttingDown = Error::NewError("worker is shutting down");

Manager::Manager(model::Logger& logger) : logger_(logger) {}

Manager::Manager(std::shared_ptr<model::Logger> logger)
    : owned_(std::move(logger)), logger_(*owned_) {}

Manager::~Manager() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining happens without `mu_`, since a worker still inside OnWorkerDone needs it to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last owner went away on a worker thread
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Manager::StartWorker(std::function<void()> fn) {
  runtimex::Assert(static_cast<bool>(fn), "worker function is nil");
  std::lock_guard lock(mu_);
  // Counted before the thread exists and under `mu_`, so a worker that finishes at once still
  // finds itself in the count.
  ++running_;
  threads_.emplace_back(std::move(fn));
}

void Manager::OnWorkerDone(std::string_view name) {
  logger_.Debugf("%s: worker done", std::string(name).c_str());
  std::lock_guard lock(mu_);
  runtimex::Assert(running_ > 0, "OnWorkerDone called more often than StartWorker");
  if (--running_ == 0) {
    allDone_.notify_all();
  }
}

void Manager::StartShutdown() { stop_.request_stop(); }

void Manager::WaitWorkersShutdown() {
  std::vector<std::jthread> threads;
  {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so with no workers this returns immediately.
    allDone_.wait(lock, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  // Every worker reported done, so each thread is at most a return away.
  for (auto& t : threads) {
    runtimex::Assert(t.get_id() != std::this_thread::get_id(),
                     "WaitWorkersShutdown called from a worker");
    t.join();
  }
}

}  // namespace engine::workers
