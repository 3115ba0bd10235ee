// A read buffer in front of a client connection. Every read after the
// protocol sniff goes through it, so bytes a client sent early (right behind
// a request) are relayed rather than lost.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

// "unexpected EOF": the stream ended inside a fixed-length field.
extern const engine::Error ErrUnexpectedEOF;

class BufferedReader {
 public:
  explicit BufferedReader(Conn& conn, size_t size = 4096) : conn_(conn), buf_(size) {}

  Conn& conn() { return conn_; }

  // The next byte without consuming it; 0 bytes read means the end.
  engine::Result<size_t> Peek(uint8_t* out);
  // Buffered bytes first; a large read with an empty buffer goes straight
  // to the connection. 0 means end of stream.
  engine::Result<size_t> Read(uint8_t* out, size_t len);
  // Exactly `len` bytes or an error (ErrUnexpectedEOF when the stream ends).
  engine::Error ReadFull(uint8_t* out, size_t len);
  // Puts bytes back in front of the buffered ones (a parser read ahead).
  void Unread(const uint8_t* data, size_t len);
  size_t Buffered() const { return w_ - r_; }

 private:
  engine::Error fill();

  Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace core::proxy
