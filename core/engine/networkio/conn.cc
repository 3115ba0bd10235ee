#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/networkio/networkio.h"

namespace engine::networkio {

const Error ErrPacketTooLarge = Error::NewError("openvpn: packet too large");

namespace {

// Reads exactly out.size() bytes: bytesx::ErrEOF when the stream ended
// before the first byte, bytesx::ErrUnexpectedEOF when it ended part-way.
Error readFull(model::NetConn& conn, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = conn.Read(out.subspan(got));
    if (!n.Ok()) {
      if (n.Err().Is(bytesx::ErrEOF) && got > 0) {
        return bytesx::ErrUnexpectedEOF;
      }
      return n.Err();
    }
    if (*n == 0) {
      return got > 0 ? bytesx::ErrUnexpectedEOF : bytesx::ErrEOF;
    }
    got += *n;
  }
  return {};
}

constexpr int kMaxSkippedRefusals = 100000;

bool isTransientDatagramError(const Error& err) {
  // An ICMP "unreachable" for an earlier datagram while the network changes.
  if (err.Is(model::ErrNetUnreachable)) return true;
  const std::string& text = err.Text();
  auto endsWith = [&](std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("onnection refused") || endsWith("onnection reset by peer");  // any capital
}

}  // namespace

Result<size_t> FramingConn::ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t) {
  Result<std::vector<uint8_t>> packet = ReadRawPacket();
  if (!packet.Ok()) return packet.Err();
  out.resize(1);
  out[0] = std::move(packet).Value();
  return size_t{1};
}

Error CloseOnceConn::Close() {
  Error err;
  std::call_once(once, [&] { err = Conn->Close(); });
  return err;
}

Result<std::vector<uint8_t>> StreamConn::ReadRawPacket() {
  uint8_t prefix[2];
  if (Error err = readFull(*Conn, prefix)) {
    return err;
  }
  const size_t length = bytesx::GetUint16(prefix);
  std::vector<uint8_t> packet(length);
  if (length > 0) {
    if (Error err = readFull(*Conn, packet)) {
      // The prefix promised more: an end here is always unexpected.
      return err.Is(bytesx::ErrEOF) ? bytesx::ErrUnexpectedEOF : err;
    }
  }
  return packet;
}

Error StreamConn::WriteRawPacket(std::span<const uint8_t> p) {
  if (p.size() > kMaxPacketSize) {
    return ErrPacketTooLarge;
  }
  // Prefix and packet in one write, and one writer at a time: a write the
  // socket takes in parts must not interleave with another's.
  std::lock_guard lock(writeMu_);
  std::vector<uint8_t> frame;
  frame.reserve(p.size() + 2);
  bytesx::WriteUint16(frame, static_cast<uint16_t>(p.size()));
  frame.insert(frame.end(), p.begin(), p.end());
  Result<size_t> n = Conn->Write(frame);
  return n.Ok() ? Error{} : n.Err();
}

Result<std::vector<uint8_t>> DatagramConn::ReadRawPacket() {
  // One largest-datagram buffer per reading thread, reused: the packet is
  // copied out at its own size instead of a fresh 64 KiB being zeroed for
  // every datagram.
  thread_local std::vector<uint8_t> buf(kMaxPacketSize);
  Result<size_t> n = Conn->Read(buf);
  // An ICMP "port unreachable" for an earlier datagram surfaces as a refused
  // (Windows: reset) read on a connected UDP socket. It says nothing final:
  // the server may be restarting, so keep listening and let the handshake's
  // own time-outs decide.
  for (int skipped = 0;
       !n.Ok() && skipped < kMaxSkippedRefusals && isTransientDatagramError(n.Err()); ++skipped) {
    n = Conn->Read(buf);
  }
  if (!n.Ok()) {
    return n.Err();
  }
  return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

namespace {

// Most datagrams one read takes.
constexpr size_t kDatagramBurst = 32;

// A largest-datagram slot for each datagram of a burst, per reading thread.
// Left uninitialised: a datagram makes resident only the pages it fills.
struct DatagramBurst {
  std::unique_ptr<uint8_t[]> memory{new uint8_t[kDatagramBurst * kMaxPacketSize]};
  std::array<std::span<uint8_t>, kDatagramBurst> slots;
  std::array<size_t, kDatagramBurst> sizes{};
  DatagramBurst() {
    for (size_t i = 0; i < kDatagramBurst; i++) {
      slots[i] = std::span<uint8_t>(memory.get() + i * kMaxPacketSize, kMaxPacketSize);
    }
  }
};

}  // namespace

Result<size_t> DatagramConn::ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t max) {
  thread_local DatagramBurst burst;
  const std::span<const std::span<uint8_t>> slots(burst.slots.data(),
                                                  std::clamp<size_t>(max, 1, kDatagramBurst));
  Result<size_t> n = Conn->ReadBatch(slots, burst.sizes);
  // As in ReadRawPacket: a refusal for an earlier datagram says nothing final.
  for (int skipped = 0;
       !n.Ok() && skipped < kMaxSkippedRefusals && isTransientDatagramError(n.Err()); ++skipped) {
    n = Conn->ReadBatch(slots, burst.sizes);
  }
  if (!n.Ok()) return n.Err();
  out.resize(*n);
  for (size_t i = 0; i < *n; i++) {
    out[i].assign(slots[i].begin(), slots[i].begin() + static_cast<std::ptrdiff_t>(burst.sizes[i]));
  }
  return *n;
}

Error DatagramConn::WriteRawPacket(std::span<const uint8_t> p) {
  if (p.size() > kMaxPacketSize) {
    return ErrPacketTooLarge;
  }
  Result<size_t> n = Conn->Write(p);
  // Lost, as a datagram may be; the session moves to a new socket once
  // the network is back.
  if (!n.Ok() && n.Err().Is(model::ErrNetUnreachable)) return {};
  return n.Ok() ? Error{} : n.Err();
}

std::shared_ptr<FramingConn> NewFramingConn(std::shared_ptr<model::NetConn> conn) {
  auto once = std::make_shared<CloseOnceConn>(std::move(conn));
  const std::string network = once->LocalAddr().Network();
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return std::make_shared<DatagramConn>(std::move(once));
  }
  return std::make_shared<StreamConn>(std::move(once));
}

Error RoamingConn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return conn_.load()->Close();
}

Result<std::vector<uint8_t>> RoamingConn::ReadRawPacket() {
  for (;;) {
    std::shared_ptr<FramingConn> c = conn_.load();
    Result<std::vector<uint8_t>> packet = c->ReadRawPacket();
    // A failure of the socket still in use is the session's; one that was
    // replaced meanwhile failed because the move closed it.
    if (packet.Ok() || conn_.load() == c) return packet;
  }
}

Result<size_t> RoamingConn::ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t max) {
  for (;;) {
    std::shared_ptr<FramingConn> c = conn_.load();
    Result<size_t> n = c->ReadRawPackets(out, max);
    // As in ReadRawPacket.
    if (n.Ok() || conn_.load() == c) return n;
  }
}

Error RoamingConn::WriteRawPacket(std::span<const uint8_t> p) {
  std::shared_ptr<FramingConn> c = conn_.load();
  Error err = c->WriteRawPacket(p);
  if (!err) return err;
  std::shared_ptr<FramingConn> now = conn_.load();
  return now == c ? err : now->WriteRawPacket(p);
}

void RoamingConn::Replace(std::shared_ptr<FramingConn> next) {
  std::lock_guard lock(mu_);
  if (closed_) {
    next->Close();
    return;
  }
  conn_.exchange(std::move(next))->Close();
}

}  // namespace engine::networkio
