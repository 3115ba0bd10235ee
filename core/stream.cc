/*
 * Implements the deadlines, closing and blocking calls that streams share, leaving the transport
 * to derived classes. An asynchronous operation goes through begin, which refuses it or marks its
 * direction pending, arms the timer and wraps the handler. When the timer fires it cancels through
 * the derived class, and the wrapper turns the abort into a time-out. Read and Write post the same
 * operations and block, so calling them on the executor's own thread would make it wait for
 * itself.
 */
#include "core/stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <string>

#include "core/engine/bytesx/bytesx.h"

namespace core {

namespace asio = boost::asio;
using boost::system::error_code;
using engine::Error;
using engine::Result;
using engine::model::Deadline;

namespace {

class DeadlineCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "deadline"; }
  std::string message(int) const override { return engine::model::ErrNetTimeout.Text(); }
};

bool passed(const Deadline& at) { return at && std::chrono::steady_clock::now() >= *at; }

}  // namespace

error_code deadlineExceeded() {
  // Categories compare by identity, so a single static object makes codes from separate calls
  // equal.
  static const DeadlineCategory category;
  return {1, category};
}

Error netError(error_code ec) {
  if (!ec) return {};
  if (ec == deadlineExceeded()) return engine::model::ErrNetTimeout;
  if (ec == asio::error::eof) return engine::bytesx::ErrEOF;
  if (ec == asio::error::operation_aborted) return engine::model::ErrNetClosed;
  return Error::NewError(ec.message());
}

Stream::Stream()
    : reading_(std::make_shared<Direction>()), writing_(std::make_shared<Direction>()) {
  reading_->owner = this;
  reading_->reading = true;
  writing_->owner = this;
}

// A Direction can outlive the stream through a wrapped handler; the null owner tells a late timer
// that there is nothing to cancel.
Stream::~Stream() {
  reading_->owner = nullptr;
  writing_->owner = nullptr;
}

bool Stream::begin(Direction& d, Handler& done) {
  if (closed_ || passed(d.at)) {
    error_code ec = closed_ ? error_code(asio::error::operation_aborted) : deadlineExceeded();
    asio::post(get_executor(), [done = std::move(done), ec] { done(ec, 0); });
    return false;
  }
  std::shared_ptr<Direction> self = d.reading ? reading_ : writing_;
  d.pending = true;
  d.expired = false;
  arm(d);
  done = [self, inner = std::move(done)](error_code ec, size_t n) {
    // Cleared before `inner` runs, since `inner` may start the next operation, which sets these
    // flags anew.
    self->pending = false;
    if (self->timer) self->timer->cancel();
    // If data arrived just as the timer fired, n is above 0 and the result passes unchanged. An
    // abort by Close with no expiry stays operation_aborted.
    if (self->expired && n == 0 && ec == asio::error::operation_aborted) ec = deadlineExceeded();
    self->expired = false;
    inner(ec, n);
  };
  return true;
}

void Stream::arm(Direction& d) {
  if (!d.at || !d.pending) {
    if (d.timer) d.timer->cancel();
    return;
  }
  if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(get_executor());
  // Moving the expiry cancels the earlier wait, whose handler then sees an error and returns.
  d.timer->expires_at(*d.at);
  std::weak_ptr<Direction> weak = d.reading ? reading_ : writing_;
  d.timer->async_wait([weak](error_code ec) {
    auto d = weak.lock();
    // A wait completed just before the deadline moved sees the new one.
    if (ec || !d || !d->pending || d->owner == nullptr || !passed(d->at)) return;
    d->expired = true;
    if (d->reading) {
      d->owner->cancelRead();
    } else {
      d->owner->cancelWrite();
    }
  });
}

void Stream::runOnExecutor(const std::function<void()>& fn) {
  // Inline on the loop's own thread, and when no loop runs (a teardown
  // after the loop ended): nothing else can touch the stream then.
  executor_type ex = get_executor();
  auto* io = ex.target<asio::io_context::executor_type>();
  if (io == nullptr || io->running_in_this_thread() || io->context().stopped()) {
    fn();
    return;
  }
  // The posted lambda uses `done` and `fn` by reference, which holds because this call waits until
  // it has run.
  std::promise<void> done;
  asio::post(*io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Error Stream::setDeadline(const std::shared_ptr<Direction>& d, Deadline t) {
  if (closed_) return engine::model::ErrNetClosed;
  runOnExecutor([&] {
    d->at = t;
    arm(*d);
  });
  return {};
}

Error Stream::SetReadDeadline(Deadline t) { return setDeadline(reading_, t); }
Error Stream::SetWriteDeadline(Deadline t) { return setDeadline(writing_, t); }

Error Stream::Close() {
  // Set before the close is posted, so operations begun in between are already refused by begin.
  if (closed_.exchange(true)) return engine::model::ErrNetClosed;
  runOnExecutor([this] { closeStream(); });
  return {};
}

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  std::promise<std::pair<error_code, size_t>> result;
  asio::post(get_executor(), [&] {
    async_read_some(asio::buffer(buf.data(), buf.size()), [&](error_code ec, size_t n) {
      result.set_value({ec, n});
    });
  });
  auto [ec, n] = result.get_future().get();
  if (ec) return netError(ec);
  return n;
}

Result<size_t> Stream::Write(std::span<const uint8_t> data) {
  std::promise<std::pair<error_code, size_t>> result;
  asio::post(get_executor(), [&] {
    // Repeats async_write_some until everything is sent or an error occurs, so a success returns
    // data.size(). After an error the count of bytes already sent is dropped.
    asio::async_write(*this, asio::buffer(data.data(), data.size()), [&](error_code ec, size_t n) {
      result.set_value({ec, n});
    });
  });
  auto [ec, n] = result.get_future().get();
  if (ec) return netError(ec);
  return n;
}

}  // namespace core
