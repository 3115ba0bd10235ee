// A connection with an event-loop face: a TCP connection through the
// tunnel, TLS over one, or a test's stand-in. It is the engine's NetConn
// (blocking calls, deadlines, the same errors) with Asio's AsyncReadStream
// and AsyncWriteStream added, so the proxy's coroutines and blocking code
// speak one vocabulary.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/engine/model/dialer.h"
#include "core/engine/runtimex/error.h"

namespace core {

// What an operation completes with once its deadline has passed; netError
// makes it model::ErrNetTimeout ("i/o timeout").
boost::system::error_code deadlineExceeded();

// A stream's error code in the core's error vocabulary: the end of the
// stream is bytesx::ErrEOF, an operation ended by Close model::ErrNetClosed,
// a passed deadline model::ErrNetTimeout; anything else keeps its text.
engine::Error netError(boost::system::error_code ec);

// The asynchronous face: at most one read and one write at a time,
// completions on the stream's executor (the proxy's event loop), never
// inside the call that started them. Close, the deadlines and the
// destructor run on the executor's thread when called from there.
//
// The blocking face (NetConn's Read, Write, Close and deadlines) may be used
// from any other thread while the executor runs: each call runs on the
// executor and waits for it.
//
// Deadlines: once passed, the pending operation in that direction and every
// later one complete with deadlineExceeded() until the deadline is moved;
// the stream stays usable. Close completes pending operations with
// operation_aborted; a second Close returns ErrNetClosed.
class Stream : public engine::model::NetConn {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = std::function<void(boost::system::error_code, size_t)>;

  Stream();
  ~Stream() override;
  virtual executor_type get_executor() = 0;

  engine::Result<size_t> Read(std::span<uint8_t> buf) final;
  engine::Result<size_t> Write(std::span<const uint8_t> data) final;
  engine::Error Close() final;
  engine::Error SetReadDeadline(engine::model::Deadline t) final;
  engine::Error SetWriteDeadline(engine::model::Deadline t) final;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            first = *it;
            if (first.size() > 0) break;
          }
          Handler done = wrap(std::move(handler));
          if (begin(*reading_, done)) readSome(first, std::move(done));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          std::array<boost::asio::const_buffer, kMaxWriteBuffers> list;
          size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n < list.size(); ++it) {
            if (boost::asio::const_buffer(*it).size() > 0) list[n++] = *it;
          }
          Handler done = wrap(std::move(handler));
          if (begin(*writing_, done)) writeSome({list.data(), n}, std::move(done));
        },
        token, buffers);
  }

 protected:
  static constexpr size_t kMaxWriteBuffers = 16;
  // A read of an empty buffer completes with 0 bytes; so does a write of
  // none.
  virtual void readSome(boost::asio::mutable_buffer buf, Handler done) = 0;
  virtual void writeSome(std::span<const boost::asio::const_buffer> bufs, Handler done) = 0;
  // Ends the connection: pending operations complete with
  // operation_aborted. Runs once, on the executor's thread.
  virtual void closeStream() = 0;
  // Completes the pending read (write) now, with operation_aborted; does
  // nothing when none is pending. On the executor's thread.
  virtual void cancelRead() = 0;
  virtual void cancelWrite() = 0;
  // For a stream over another: reaches the lower stream's cancellation.
  static void cancelReadOf(Stream& s) { s.cancelRead(); }
  static void cancelWriteOf(Stream& s) { s.cancelWrite(); }

 private:
  // One direction's deadline and its timer; shared with the timer's
  // handler, which may run after the stream is gone.
  struct Direction {
    engine::model::Deadline at;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool pending = false;  // an operation is under way
    bool expired = false;  // its deadline passed while it was
    Stream* owner = nullptr;
    bool reading = false;
  };

  // Starts an operation in `d`: false when its deadline has passed already
  // (`done` then completes with deadlineExceeded); otherwise arms the timer
  // and makes `done` report a deadline that passes meanwhile.
  bool begin(Direction& d, Handler& done);
  void arm(Direction& d);
  engine::Error setDeadline(const std::shared_ptr<Direction>& d, engine::model::Deadline t);
  // Runs `fn` on the executor and waits for it (inline on its thread).
  void runOnExecutor(const std::function<void()>& fn);

  // Asio handlers may be move-only; they run on their own associated
  // executor.
  template <class H>
  Handler wrap(H handler) {
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    auto held = std::make_shared<H>(std::move(handler));
    return [ex, held](boost::system::error_code ec, size_t n) {
      boost::asio::dispatch(ex, [held, ec, n] { (*held)(ec, n); });
    };
  }

  std::shared_ptr<Direction> reading_;
  std::shared_ptr<Direction> writing_;
  std::atomic<bool> closed_{false};
};

}  // namespace core
