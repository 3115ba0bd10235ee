/*
 * Builds and opens the wire form of control packets under a 256-byte static key, as tls-auth or
 * tls-crypt. NewFromOptions picks the kind, and the constructors below cut the key into parts for
 * each direction, so that one end's sending keys are the other's receiving keys. Wrap takes a
 * fresh packet ID from SendCounter and authenticates it with the packet; Unwrap checks the HMAC
 * first and only then asks ReplayWindow whether the ID is new. Sending and receiving have separate
 * locks and keys, so the two may run at once.
 */
#include "core/engine/controlwrap/controlwrap.h"

#include <ctime>
#include <string>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/datachannel/codec.h"

namespace engine::controlwrap {

const Error ErrAuthFailed = Error::NewError("control packet authentication failed");
const Error ErrReplayedPacket = Error::NewError("replayed control packet");
const Error ErrTooShort = Error::NewError("control packet too short");

namespace {

using datachannel::Bytes;
using datachannel::HashKind;

constexpr size_t kStaticKeySize = 256;
constexpr size_t kHeader = 9;     // opcode and session ID
constexpr size_t kPacketID = 8;   // packet ID and time
constexpr size_t kCryptTag = 32;  // HMAC-SHA256
constexpr size_t kCryptKey = 32;  // AES-256

// The four 64-byte parts of a static key: cipher and HMAC key of direction
// 0, then of direction 1.
std::span<const uint8_t> cipherPart(std::span<const uint8_t> key, int half) {
  // Each direction owns 128 bytes: direction 0 has its cipher part at 0 and its HMAC part at 64,
  // direction 1 at 128 and 192.
  return key.subspan(static_cast<size_t>(half) * 128, 64);
}
std::span<const uint8_t> hmacPart(std::span<const uint8_t> key, int half) {
  return key.subspan(static_cast<size_t>(half) * 128 + 64, 64);
}

uint32_t wallClock() { return static_cast<uint32_t>(std::time(nullptr)); }

// The sending side's packet IDs: from 1, with one time stamp per session.
class SendCounter {
 public:
  explicit SendCounter(TimeFn now) : time_((now ? now : wallClock)()) {}
  // Fills 8 bytes; false once the IDs are used up.
  bool Next(uint8_t* out) {
    std::lock_guard<std::mutex> lock(mu_);
    // After 0xFFFFFFFF has been handed out next_ wraps to 0 and stays there, so each later call
    // fails and no ID repeats under the same time stamp. ID 0 is never sent, and ReplayWindow
    // refuses it.
    if (next_ == 0) return false;
    bytesx::PutUint32(out, next_++);
    bytesx::PutUint32(out + 4, time_);
    return true;
  }

 private:
  std::mutex mu_;
  uint32_t next_ = 1;
  const uint32_t time_;
};

const Error ErrIDsUsedUp = Error::NewError("control packet IDs used up");

class TlsAuth final : public Wrapper {
 public:
  TlsAuth(std::unique_ptr<datachannel::Hmac> send, std::unique_ptr<datachannel::Hmac> recv,
          TimeFn now)
      : send_(std::move(send)), recv_(std::move(recv)), counter_(now) {}

  const char* Name() const override { return "tls-auth"; }

  Result<Bytes> Wrap(std::span<const uint8_t> p) override {
    if (p.size() < kHeader) return ErrTooShort;
    const size_t h = send_->Size();
    // With SHA1 (h = 20) a 14-byte packet becomes 42 bytes: header at 0, HMAC at 9, packet ID and
    // time at 29, and the remaining 5 bytes at 37.
    Bytes out(p.size() + h + kPacketID);
    std::copy_n(p.begin(), kHeader, out.begin());
    uint8_t* pid = out.data() + kHeader + h;
    // The ID is taken before sendMu_ is locked, and it stays used if the HMAC then fails. The
    // receiver accepts gaps.
    if (!counter_.Next(pid)) return ErrIDsUsedUp;
    std::copy(p.begin() + kHeader, p.end(), pid + kPacketID);
    std::lock_guard<std::mutex> lock(sendMu_);
    // The HMAC input starts with the packet ID and time, although on the wire they follow the
    // header. Unwrap must feed the pieces in this same order.
    if (Error err = send_->Sum({{pid, kPacketID}, p.first(kHeader), p.subspan(kHeader)},
                               out.data() + kHeader)) {
      return err;
    }
    return out;
  }

  Result<Bytes> Unwrap(std::span<const uint8_t> w) override {
    const size_t h = recv_->Size();
    if (w.size() < kHeader + h + kPacketID) return ErrTooShort;
    std::span<const uint8_t> mac = w.subspan(kHeader, h);
    std::span<const uint8_t> pid = w.subspan(kHeader + h, kPacketID);
    std::span<const uint8_t> rest = w.subspan(kHeader + h + kPacketID);
    std::lock_guard<std::mutex> lock(recvMu_);
    // Holds a digest of up to 64 bytes, the same bound that hmacPart puts on the digest's key.
    uint8_t want[64];
    if (Error err = recv_->Sum({pid, w.first(kHeader), rest}, want)) return err;
    if (!datachannel::ConstantTimeEqual(mac, {want, h})) return ErrAuthFailed;
    const uint8_t* p = pid.data();
    // Check records the ID it accepts, so it must follow the HMAC comparison: otherwise a forged
    // packet with a high ID could push genuine ones out of the window. recvMu_ guards replay_ as
    // well as the HMAC.
    if (Error err = replay_.Check(bytesx::GetUint32(p), bytesx::GetUint32(p + 4))) return err;
    Bytes out(w.begin(), w.begin() + kHeader);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

 private:
  std::mutex sendMu_;
  std::unique_ptr<datachannel::Hmac> send_;
  std::mutex recvMu_;
  std::unique_ptr<datachannel::Hmac> recv_;
  ReplayWindow replay_;
  SendCounter counter_;
};

class TlsCrypt final : public Wrapper {
 public:
  struct Keys {
    std::unique_ptr<datachannel::CipherKey> cipher;
    std::unique_ptr<datachannel::Hmac> mac;
  };
  TlsCrypt(Keys send, Keys recv, TimeFn now)
      : send_(std::move(send)), recv_(std::move(recv)), counter_(now) {}

  const char* Name() const override { return "tls-crypt"; }

  Result<Bytes> Wrap(std::span<const uint8_t> p) override {
    if (p.size() < kHeader) return ErrTooShort;
    std::span<const uint8_t> rest = p.subspan(kHeader);
    Bytes out(kHeader + kPacketID + kCryptTag + rest.size());
    std::copy_n(p.begin(), kHeader, out.begin());
    if (!counter_.Next(out.data() + kHeader)) return ErrIDsUsedUp;
    uint8_t* tag = out.data() + kHeader + kPacketID;
    std::lock_guard<std::mutex> lock(sendMu_);
    // The tag is computed over the plain bytes before encryption, because its first 16 bytes serve
    // as the IV of the next step.
    if (Error err = send_.mac->Sum({{out.data(), kHeader + kPacketID}, rest}, tag)) return err;
    if (Error err = send_.cipher->XorCTR({tag, datachannel::CipherKey::kBlockSize}, rest,
                                         tag + kCryptTag)) {
      return err;
    }
    return out;
  }

  Result<Bytes> Unwrap(std::span<const uint8_t> w) override {
    if (w.size() < kHeader + kPacketID + kCryptTag) return ErrTooShort;
    std::span<const uint8_t> head = w.first(kHeader + kPacketID);
    std::span<const uint8_t> tag = w.subspan(head.size(), kCryptTag);
    std::span<const uint8_t> sealed = w.subspan(head.size() + kCryptTag);
    Bytes out(kHeader + sealed.size());
    std::copy_n(w.begin(), kHeader, out.begin());
    std::lock_guard<std::mutex> lock(recvMu_);
    // Decryption has to come first, since the tag covers the plain bytes. Until the comparison
    // below succeeds, out is unauthenticated and must not leave this function.
    if (Error err = recv_.cipher->XorCTR(tag.first(datachannel::CipherKey::kBlockSize), sealed,
                                         out.data() + kHeader)) {
      return err;
    }
    uint8_t want[kCryptTag];
    if (Error err = recv_.mac->Sum({head, std::span<const uint8_t>(out).subspan(kHeader)}, want))
      return err;
    if (!datachannel::ConstantTimeEqual(tag, want)) return ErrAuthFailed;
    const uint8_t* p = w.data() + kHeader;
    if (Error err = replay_.Check(bytesx::GetUint32(p), bytesx::GetUint32(p + 4))) return err;
    return out;
  }

 private:
  std::mutex sendMu_;
  Keys send_;
  std::mutex recvMu_;
  Keys recv_;
  ReplayWindow replay_;
  SendCounter counter_;
};

Error checkKeySize(std::span<const uint8_t> key) {
  // The key parts are cut at fixed offsets up to byte 256, and subspan does not check its bounds,
  // so this must run before any part is taken.
  if (key.size() != kStaticKeySize) {
    return Error::NewError("static key must be " + std::to_string(kStaticKeySize) + " bytes");
  }
  return {};
}

}  // namespace

Error ReplayWindow::Check(uint32_t id, uint32_t time) {
  if (id == 0) return ErrReplayedPacket;
  // The first packet sets the starting point whatever its time. A later time, as after a restart
  // of the peer, forgets the old IDs, so numbering may begin at 1 again.
  if (!started_ || time > time_) {
    started_ = true;
    time_ = time;
    highest_ = id;
    seen_ = 1;
    return {};
  }
  if (time < time_) return ErrReplayedPacket;
  if (id > highest_) {
    const uint32_t shift = id - highest_;
    // Moves the marks along with the new highest ID. With 5 and 3 seen, seen_ is 0b101; ID 8
    // shifts it by 3 and sets bit 0, giving 0b101001. A shift of 64 or more would be undefined,
    // and no old mark would remain in the window anyway.
    seen_ = shift >= 64 ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = id;
    return {};
  }
  const uint32_t back = highest_ - id;
  // With highest_ at 100, ID 37 is 63 back and uses the last bit, while 36 is 64 back and is
  // refused, seen or not.
  if (back >= kWindow) return ErrReplayedPacket;
  const uint64_t bit = uint64_t{1} << back;
  if (seen_ & bit) return ErrReplayedPacket;
  seen_ |= bit;
  return {};
}

Result<std::unique_ptr<Wrapper>> NewTLSAuth(std::span<const uint8_t> key, int direction,
                                            HashKind digest, TimeFn now) {
  if (Error err = checkKeySize(key)) return err;
  const size_t n = datachannel::HashSize(digest);
  // Without a direction both ends use the first HMAC key both ways.
  const int sendHalf = direction == 1 ? 1 : 0;
  // Direction 1 sends with the HMAC key at byte 192 and receives with the one at 64; direction 0
  // is the mirror image, so the two ends must be given opposite values.
  const int recvHalf = direction == 0 ? 1 : 0;
  auto send = datachannel::Hmac::New(digest, hmacPart(key, sendHalf).first(n));
  if (!send.Ok()) return send.Err();
  auto recv = datachannel::Hmac::New(digest, hmacPart(key, recvHalf).first(n));
  if (!recv.Ok()) return recv.Err();
  return std::unique_ptr<Wrapper>(
      std::make_unique<TlsAuth>(std::move(*send), std::move(*recv), now));
}

Result<std::unique_ptr<Wrapper>> NewTLSCrypt(std::span<const uint8_t> key, bool server,
                                             TimeFn now) {
  if (Error err = checkKeySize(key)) return err;
  // The server sends with the first half, the client with the second.
  auto keysOf = [&](int half) -> Result<TlsCrypt::Keys> {
    // AES-256 and HMAC-SHA256 need 32 bytes each, so only the first half of each 64-byte part is
    // used.
    auto cipher = datachannel::CipherKey::New(datachannel::CipherMode::kCTR,
                                              cipherPart(key, half).first(kCryptKey));
    if (!cipher.Ok()) return cipher.Err();
    auto mac = datachannel::Hmac::New(HashKind::kSHA256, hmacPart(key, half).first(kCryptTag));
    if (!mac.Ok()) return mac.Err();
    return TlsCrypt::Keys{std::move(*cipher), std::move(*mac)};
  };
  auto send = keysOf(server ? 0 : 1);
  if (!send.Ok()) return send.Err();
  auto recv = keysOf(server ? 1 : 0);
  if (!recv.Ok()) return recv.Err();
  return std::unique_ptr<Wrapper>(
      std::make_unique<TlsCrypt>(std::move(*send), std::move(*recv), now));
}

Result<std::unique_ptr<Wrapper>> NewFromOptions(const config::OpenVPNOptions& o) {
  // When both keys are set, tls-crypt wins and the tls-auth key is not used.
  if (!o.TLSCryptKey.empty()) return NewTLSCrypt(o.TLSCryptKey);
  if (!o.TLSAuthKey.empty()) {
    // The control channel's HMAC follows "auth", SHA1 when none is given.
    auto digest = datachannel::hashFromAuth(o.Auth.empty() ? "SHA1" : o.Auth);
    if (!digest.Ok()) return digest.Err();
    return NewTLSAuth(o.TLSAuthKey, o.KeyDirection, *digest);
  }
  // A null wrapper is a successful result here, so a caller has to test the pointer as well as
  // Ok().
  return std::unique_ptr<Wrapper>();
}

bool IsWrapped(uint8_t headerByte) {
  // The opcode is the upper five bits and the key ID the lower three: 0x38 gives 7 and counts as
  // wrapped, while 0x30 gives 6, a data packet, and does not.
  const uint8_t op = headerByte >> 3;
  return (op >= 1 && op <= 5) || op == 7 || op == 8;
}

}  // namespace engine::controlwrap
