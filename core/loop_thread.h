// An Asio event loop on a thread of its own, running until destroyed: where
// the connections of a blocking caller live (TunnelNet's DialContext), and
// the loop of tests that drive streams from their own thread.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>

namespace core {

class LoopThread {
 public:
  LoopThread();
  // Stops the loop and waits for its thread (so never from a handler on
  // it); what is still queued is dropped.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& Context() { return io_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  // Runs `fn` on the loop and waits for it; inline on the loop's thread.
  void Run(const std::function<void()>& fn);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace core
