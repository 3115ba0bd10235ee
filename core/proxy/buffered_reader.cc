/*
 * Buffers a connection's input, with the unread bytes lying between `r_` and `w_`. A fill appends
 * at `w_`, reads take from `r_`, and Unread puts bytes back ahead of it. The end of the stream
 * leaves fill as an error, becomes a count of 0 in Peek and Read, and turns into an error again in
 * ReadFull.
 */
#include "core/proxy/buffered_reader.h"

#include <cstring>

namespace core::proxy {

const engine::Error ErrUnexpectedEOF = engine::Error::NewError("unexpected EOF");

engine::Error BufferedReader::fill() {
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == buf_.size()) {  // room only after compacting
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = conn_.Read(buf_.data() + w_, buf_.size() - w_);
  if (!n.Ok()) return n.Err();
  if (*n == 0) return ErrUnexpectedEOF;
  w_ += *n;
  return {};
}

engine::Result<size_t> BufferedReader::Peek(uint8_t* out) {
  if (r_ == w_) {
    engine::Error err = fill();
    if (err.Is(ErrUnexpectedEOF)) return size_t{0};
    if (err) return err;
  }
  *out = buf_[r_];
  return size_t{1};
}

engine::Result<size_t> BufferedReader::Read(uint8_t* out, size_t len) {
  if (len == 0) return size_t{0};
  if (r_ == w_) {
    if (len >= buf_.size()) return conn_.Read(out, len);
    engine::Error err = fill();
    if (err.Is(ErrUnexpectedEOF)) return size_t{0};
    if (err) return err;
  }
  // May give less than asked: with 10 bytes buffered and `len` 100 it returns 10 without waiting
  // on the connection.
  size_t n = std::min(len, w_ - r_);
  std::memcpy(out, buf_.data() + r_, n);
  r_ += n;
  return n;
}

engine::Error BufferedReader::ReadFull(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    auto n = Read(out + done, len - done);
    if (!n.Ok()) return n.Err();
    if (*n == 0) return ErrUnexpectedEOF;
    done += *n;
  }
  return {};
}

void BufferedReader::Unread(const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (len <= r_) {
    r_ -= len;
    std::memcpy(buf_.data() + r_, data, len);
    return;
  }
  // Too little consumed room in front, so the buffer is rebuilt: `r_` 2, `w_` 5 and `len` 4 give 4
  // + 3 bytes, hence `r_` 0 and `w_` 7.
  std::vector<uint8_t> merged(data, data + len);
  merged.insert(merged.end(), buf_.begin() + static_cast<std::ptrdiff_t>(r_),
                buf_.begin() + static_cast<std::ptrdiff_t>(w_));
  size_t keep = merged.size();
  // Never shrinks the buffer, so later fills keep their room.
  if (merged.size() < buf_.size()) merged.resize(buf_.size());
  buf_ = std::move(merged);
  r_ = 0;
  w_ = keep;
}

}  // namespace core::proxy
