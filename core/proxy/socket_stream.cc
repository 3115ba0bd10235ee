/*
 * Passes reads and writes to a TCP socket and adds the bytes moved to optional counters before
 * calling the handler. Both addresses are taken at construction, so they outlast a close.
 * Destruction closes the socket, aborting pending operations.
 */
#include "core/proxy/socket_stream.h"

#include <string>
#include <vector>

#include "core/engine/model/addr.h"

namespace core::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

engine::model::Addr addrOf(const tcp::endpoint& e) {
  return {"tcp", engine::model::JoinHostPort(e.address().to_string(), std::to_string(e.port()))};
}

}  // namespace

SocketStream::SocketStream(tcp::socket s, std::atomic<uint64_t>* in, std::atomic<uint64_t>* out)
    : s_(std::move(s)), in_(in), out_(out) {
  error_code ec;
  local_ = addrOf(s_.local_endpoint(ec));
  remote_ = addrOf(s_.remote_endpoint(ec));
}

SocketStream::~SocketStream() { closeStream(); }

void SocketStream::readSome(asio::mutable_buffer buf, Handler done) {
  // Captures the counter, not this, since an aborted read's handler can run after the stream is
  // destroyed; the counter must live until then.
  s_.async_read_some(buf, [in = in_, done = std::move(done)](error_code ec, size_t n) {
    if (in != nullptr) *in += n;
    done(ec, n);
  });
}

void SocketStream::writeSome(std::span<const asio::const_buffer> bufs, Handler done) {
  // Copies only the buffer descriptors; the bytes must stay valid until done runs.
  s_.async_write_some(std::vector<asio::const_buffer>(bufs.begin(), bufs.end()),
                      [out = out_, done = std::move(done)](error_code ec, size_t n) {
                        if (out != nullptr) *out += n;
                        done(ec, n);
                      });
}

void SocketStream::closeStream() {
  error_code ec;
  s_.close(ec);
}

void SocketStream::cancelRead() {
  error_code ec;
  s_.cancel(ec);
}

}  // namespace core::proxy
