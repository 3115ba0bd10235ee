/*
 * Runs an io_context on its own thread; the work guard keeps run() from returning while the queue
 * is empty.
 */
#include "core/loop_thread.h"

#include <boost/asio/post.hpp>

#include <future>

namespace core {

LoopThread::LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

void LoopThread::Run(const std::function<void()>& fn) {
  // Posting and waiting here would block the very thread that must run `fn`.
  if (io_.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  boost::asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace core
