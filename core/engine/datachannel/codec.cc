/*
 * Turns IP packets into OpenVPN data packets and back, and derives the keys for doing so.
 * Configured names become a cipher suite and a hash, the key exchange material is expanded into
 * four key slots, and setKeys builds one cipher and HMAC pair for each way. Writing frames,
 * numbers, pads and encrypts with the local pair; reading authenticates and decrypts with the
 * remote pair, checks the packet ID for replay and then removes the framing. Until keys are
 * installed both ways return an error. Separate locks guard the key pointers, each pair and the
 * replay window.
 */
#include "core/engine/datachannel/codec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/datachannel/prf.h"

namespace engine::datachannel {
namespace {

constexpr size_t kPacketIDSize = 4;
constexpr size_t kPeerIDSize = 3;

std::string Lower(std::string_view s) {
  std::string out(s);
  // Takes unsigned char because std::tolower is undefined for negative values, which a plain char
  // above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "%w: %s" keeping the identity of the outer sentinel and of the cause.
Error Around(const Error& outer, const Error& cause) {
  // Is() matches either error on the result, so a caller can test for the broad failure or for its
  // cause.
  return Error::Carrying(outer.Text() + ": " + cause.Text(), {outer, cause});
}

// The labels are hashed into the PRF, so both peers must use the same bytes; changing a letter
// gives keys the other side does not have.
const std::string kLabelMaster = "OpenVPN master secret";
const std::string kLabelExpansion = "OpenVPN key expansion";

}  // namespace

Result<CipherSuite> newDataCipher(std::string_view algorithm, int keyBits, std::string_view mode) {
  // The size is checked before the algorithm, so a bad size is reported first. The range is wider
  // than AES's own 128, 192 and 256 bits, which are the sizes the suite table asks for.
  if (keyBits % 8 != 0 || keyBits < 64 || keyBits > 512) {
    return ErrInvalidKeySize.WithDetail(std::to_string(keyBits));
  }
  if (algorithm != "aes") return ErrUnsupportedCipher.WithDetail(algorithm);
  CipherSuite s;
  s.algorithm = "aes";
  s.keyBits = keyBits;
  if (mode == "cbc") {
    s.mode = CipherMode::kCBC;
  } else if (mode == "gcm") {
    s.mode = CipherMode::kGCM;
  } else {
    return ErrUnsupportedMode.WithDetail(mode);
  }
  return s;
}

// Names match exactly, so "aes-256-gcm" is refused, whereas hashFromAuth ignores case.
Result<CipherSuite> newDataCipherFromCipherSuite(std::string_view name) {
  struct Row {
    std::string_view name;
    int bits;
    std::string_view mode;
  };
  static constexpr Row kSuites[] = {
      {"AES-128-CBC", 128, "cbc"}, {"AES-192-CBC", 192, "cbc"}, {"AES-256-CBC", 256, "cbc"},
      {"AES-128-GCM", 128, "gcm"}, {"AES-256-GCM", 256, "gcm"},
  };
  // OpenSSL's ChaCha20-Poly1305, laid out on the wire as AES-GCM is.
  if (name == "CHACHA20-POLY1305") {
    // Built directly because newDataCipher accepts "aes" and nothing else.
    return CipherSuite{"chacha20-poly1305", 256, CipherMode::kChaCha20Poly1305};
  }
  for (const Row& r : kSuites) {
    if (r.name == name) return newDataCipher("aes", r.bits, r.mode);
  }
  return ErrUnsupportedCipher;
}

Result<HashKind> hashFromAuth(std::string_view auth) {
  std::string a = Lower(auth);
  if (a == "sha1") return HashKind::kSHA1;
  if (a == "sha256") return HashKind::kSHA256;
  if (a == "sha512") return HashKind::kSHA512;
  return ErrImproperlyInitialized.WithDetail("no such mac: " + std::string(auth));
}

// Local material goes first in both seeds and the pre-master comes from the local side alone;
// remote.preMaster is not read. A peer that puts the same inputs in another order gets different
// keys.
KeyBlock deriveKeyBlock(const KeyMaterial& local, const KeyMaterial& remote,
                        std::span<const uint8_t> localSessionID,
                        std::span<const uint8_t> remoteSessionID) {
  Bytes seed1(local.r1.begin(), local.r1.end());
  seed1.insert(seed1.end(), remote.r1.begin(), remote.r1.end());
  Bytes master = Prf(local.preMaster, kLabelMaster, seed1, 48);

  Bytes seed2(local.r2.begin(), local.r2.end());
  seed2.insert(seed2.end(), remote.r2.begin(), remote.r2.end());
  seed2.insert(seed2.end(), localSessionID.begin(), localSessionID.end());
  seed2.insert(seed2.end(), remoteSessionID.begin(), remoteSessionID.end());
  Bytes block = Prf(master, kLabelExpansion, seed2, 256);

  KeyBlock kb;
  // The 256 bytes split into four 64-byte slots: local cipher, local HMAC, remote cipher, remote
  // HMAC. A cipher or hash that needs less uses the front of its slot.
  std::copy_n(block.begin() + 0, kKeySlotSize, kb.cipherKeyLocal.begin());
  std::copy_n(block.begin() + 64, kKeySlotSize, kb.hmacKeyLocal.begin());
  std::copy_n(block.begin() + 128, kKeySlotSize, kb.cipherKeyRemote.begin());
  std::copy_n(block.begin() + 192, kKeySlotSize, kb.hmacKeyRemote.begin());
  std::fill(master.begin(), master.end(), 0);
  std::fill(block.begin(), block.end(), 0);
  return kb;
}

// Takes no lock itself; the codec holds mu_ around it. Call it only with an authenticated ID,
// since an accepted one moves the window for good.
Error ReplayWindow::Check(uint32_t id) {
  // Once the largest ID has been accepted, every later call fails with this error, even for an
  // unseen ID inside the window.
  if (highest_ == 0xFFFFFFFFu) return ErrExpiredRemoteKey;
  if (id > highest_) {
    uint32_t shift = id - highest_;
    // Shifting a 64-bit value by 64 or more is undefined, hence the separate case. Going from
    // highest 1 to ID 3 shifts by 2 and leaves binary 101: 3 and 1 seen, 2 still free.
    seen_ = shift >= 64 ? 0 : (seen_ << shift);
    seen_ |= 1;
    highest_ = id;
    return Error();
  }
  uint32_t back = highest_ - id;
  // The window test must come before the shift to keep it below 64. With 100 highest, 37 is 63
  // back and still allowed, 36 is 64 back and refused. ID 0 needs its own test because a new
  // window starts with highest_ at 0.
  if (id == 0 || back >= kWindow || (seen_ >> back) & 1) return ErrReplayAttack;
  seen_ |= uint64_t{1} << back;
  return Error();
}

Result<Bytes> doPadding(std::span<const uint8_t> b, bool keepLastByte) {
  constexpr size_t kBlock = 16;
  if (b.empty()) return ErrPadding.WithDetail("nothing to pad");
  std::span<const uint8_t> head = keepLastByte ? b.first(b.size() - 1) : b;
  // A lone byte that has to stay last leaves nothing in front of it to pad.
  if (keepLastByte && head.empty()) return ErrPadding.WithDetail("nothing to pad");
  // Gives 1 to 16, never 0: 20 bytes get 12 more, 16 bytes get a whole block. So there is at least
  // one padding byte for the moved byte to overwrite below.
  size_t p = kBlock - head.size() % kBlock;
  Bytes out;
  out.reserve(head.size() + p);
  out.assign(head.begin(), head.end());
  out.insert(out.end(), p, static_cast<uint8_t>(p));
  // The moved stub byte must stay last so the receiver finds it there.
  if (keepLastByte) out.back() = b.back();
  return out;
}

// Holds what one way needs. The cipher and HMAC objects are used under mu, so packets going the
// same way take turns while the two ways can run in parallel.
struct Codec::Direction {
  std::mutex mu;
  std::unique_ptr<CipherKey> cipher;
  std::unique_ptr<Hmac> hmac;
  std::array<uint8_t, 8> implicitIV{};  // first 8 bytes of the HMAC slot (GCM)
};

Codec::Codec(CipherSuite suite, HashKind hash, Compression compression, size_t maxPacket)
    : suite_(std::move(suite)), hash_(hash), compression_(compression), maxPacket_(maxPacket) {}

Codec::~Codec() = default;

// Both pairs are built before either is installed, so a failure leaves the earlier keys in use.
// The replay window is not reset, so a codec given new keys keeps its highest ID.
Error Codec::setKeys(const KeyBlock& keys) {
  auto mk = [&](const KeySlot& cipherKey,
                const KeySlot& hmacKey) -> Result<std::shared_ptr<Direction>> {
    auto d = std::make_shared<Direction>();
    auto c = CipherKey::New(suite_.mode, std::span(cipherKey).first(suite_.keySizeBytes()));
    if (!c.Ok()) return ErrBadKey.WithDetail(c.Err().Text());
    d->cipher = std::move(*c);
    auto h = Hmac::New(hash_, std::span(hmacKey).first(HashSize(hash_)));
    if (!h.Ok()) return ErrBadKey.WithDetail(h.Err().Text());
    d->hmac = std::move(*h);
    // The AEAD modes do not use the slot as an HMAC key for packets; its first 8 bytes complete
    // the nonce instead.
    std::copy_n(hmacKey.begin(), 8, d->implicitIV.begin());
    return d;
  };
  auto l = mk(keys.cipherKeyLocal, keys.hmacKeyLocal);
  if (!l.Ok()) return l.Err();
  auto r = mk(keys.cipherKeyRemote, keys.hmacKeyRemote);
  if (!r.Ok()) return r.Err();
  std::lock_guard<std::mutex> lock(keysMu_);
  local_ = std::move(*l);
  remote_ = std::move(*r);
  return Error();
}

bool Codec::hasKeys() const {
  std::lock_guard<std::mutex> lock(keysMu_);
  // Looking at one pointer is enough, since setKeys assigns both under this lock.
  return local_ != nullptr;
}

// Returns a shared pointer so that a packet in progress keeps its keys alive if setKeys replaces
// them meanwhile.
std::shared_ptr<Codec::Direction> Codec::local() const {
  std::lock_guard<std::mutex> lock(keysMu_);
  return local_;
}

std::shared_ptr<Codec::Direction> Codec::remote() const {
  std::lock_guard<std::mutex> lock(keysMu_);
  return remote_;
}

Result<Bytes> Codec::writePacket(const WireHeader& hdr, std::span<const uint8_t> ip,
                                 const PacketIDFn& nextPacketID, bool padAEAD) {
  // Framed payload, with room for the CBC packet ID in front.
  const bool cbc = !suite_.isAEAD();
  const size_t prefix = cbc ? kPacketIDSize : 0;
  Bytes plain;
  plain.reserve(prefix + ip.size() + 1 + 16);
  // Reserves four bytes that are overwritten with the packet ID once it is known; framing is
  // appended after them. With CBC, plain is therefore not empty below, and an empty unframed
  // packet goes out as an ID alone.
  plain.resize(prefix);
  if (Error err = frameIPPacket(compression_, ip, plain)) return err;
  if (plain.empty()) return ErrCannotEncrypt.WithDetail("nothing to encrypt");

  auto d = local();
  if (!d) return ErrCannotEncrypt.WithDetail(ErrBadKey.WithDetail("key not ready").Text());

  // Drawn only after framing and key checks, so a packet refused by them does not use up an ID.
  auto id = nextPacketID();
  if (!id.Ok()) return ErrCannotEncrypt.WithDetail("bad packet id");
  uint8_t idBytes[kPacketIDSize];
  bytesx::PutUint32(idBytes, *id);

  const size_t headLen = 1 + (hdr.peerID ? kPeerIDSize : 0);
  Bytes out;
  std::lock_guard<std::mutex> lock(d->mu);
  if (!cbc) {
    auto padded =
        padAEAD ? doPadding(plain, compression_ == Compression::kStub) : Result<Bytes>(plain);
    if (!padded.Ok()) return Around(ErrCannotEncrypt, padded.Err());
    out.resize(headLen + kPacketIDSize + CipherKey::kTagSize + padded->size());
    // Header, peer ID and packet ID must be in place before Seal, because the additional data is a
    // view into out.
    out[0] = hdr.headerByte();
    if (hdr.peerID) bytesx::PutUint24(&out[1], *hdr.peerID);
    std::copy_n(idBytes, kPacketIDSize, &out[headLen]);
    // The 12-byte nonce is the 4-byte packet ID followed by the 8 implicit bytes. An ID must not
    // come twice under the same keys, as a repeated nonce breaks these ciphers.
    uint8_t nonce[CipherKey::kGCMNonceSize];
    std::copy_n(idBytes, kPacketIDSize, nonce);
    std::copy_n(d->implicitIV.begin(), 8, nonce + kPacketIDSize);
    // V1: the packet ID alone; V2: header, peer ID and packet ID.
    std::span<const uint8_t> ad(hdr.peerID ? &out[0] : &out[headLen],
                                hdr.peerID ? headLen + kPacketIDSize : kPacketIDSize);
    // The tag travels in front of the ciphertext, so Seal is given the later address for its
    // output and the earlier one for the tag.
    uint8_t* tag = &out[headLen + kPacketIDSize];
    Error err = d->cipher->Seal(nonce, ad, *padded, tag + CipherKey::kTagSize, tag);
    if (err) return Around(ErrCannotEncrypt, err);
    return out;
  }

  std::copy_n(idBytes, kPacketIDSize, plain.begin());
  // The ID is padded along with the payload: 4 + 20 bytes become 32. The stub byte gets no special
  // place here, because the CBC reader strips the padding exactly.
  auto padded = doPadding(plain, false);
  if (!padded.Ok()) return Around(ErrCannotEncrypt, padded.Err());
  const size_t h = d->hmac->Size();
  out.resize(headLen + h + CipherKey::kBlockSize + padded->size());
  out[0] = hdr.headerByte();
  if (hdr.peerID) bytesx::PutUint24(&out[1], *hdr.peerID);
  uint8_t* mac = &out[headLen];
  uint8_t* iv = mac + h;
  uint8_t* ct = iv + CipherKey::kBlockSize;
  // CBC needs an unpredictable IV for each packet; it is sent in the clear before the ciphertext.
  if (Error err = random(iv, CipherKey::kBlockSize)) return Around(ErrCannotEncrypt, err);
  if (Error err = d->cipher->EncryptCBC(std::span(iv, CipherKey::kBlockSize), *padded, ct)) {
    return Around(ErrCannotEncrypt, err);
  }
  // The HMAC covers IV and ciphertext, so the reader can check it before decrypting. The header
  // byte and peer ID are not covered.
  if (Error err = d->hmac->Sum(
          {std::span<const uint8_t>(iv, CipherKey::kBlockSize + padded->size())}, mac)) {
    return Around(ErrCannotEncrypt, err);
  }
  return out;
}

Result<Bytes> Codec::readPacket(const WireHeader& hdr, std::span<const uint8_t> body) {
  if (body.empty()) return ErrCannotDecrypt.WithDetail("empty payload");
  auto d = remote();
  if (!d) return ErrCannotDecrypt.WithDetail(ErrBadKey.WithDetail("key not ready").Text());
  std::unique_lock<std::mutex> lock(d->mu);
  auto plain =
      suite_.isAEAD() ? decodeAndDecryptAEAD(*d, hdr, body) : decodeAndDecryptCBC(*d, body);
  // Unframing needs no keys, so the next packet may start decrypting meanwhile. The decoders take
  // mu_ while this lock is held; code that needs both must lock in that order.
  lock.unlock();
  if (!plain.Ok()) return plain.Err();
  return maybeDecompress(std::move(*plain));
}

Result<Bytes> Codec::decodeAndDecryptAEAD(Direction& d, const WireHeader& hdr,
                                          std::span<const uint8_t> body) {
  constexpr size_t kMin = kPacketIDSize + CipherKey::kTagSize;
  if (body.size() < kMin) {
    return Around(ErrCannotDecrypt, ErrTooShort.WithDetail(std::to_string(body.size()) + " bytes"));
  }
  auto pid = body.first(kPacketIDSize);
  auto tag = body.subspan(kPacketIDSize, CipherKey::kTagSize);
  auto ct = body.subspan(kMin);
  if (ct.empty()) return ErrCannotDecrypt.WithDetail("nothing to decrypt");

  // Rebuilt from the session's own header, not from received bytes, so a packet sent with another
  // opcode, key ID or peer ID fails the tag check. V1 fills 4 of the 8 bytes.
  uint8_t ad[1 + kPeerIDSize + kPacketIDSize];
  size_t adLen = 0;
  if (hdr.peerID) {
    ad[0] = hdr.headerByte();
    bytesx::PutUint24(&ad[1], *hdr.peerID);
    adLen = 1 + kPeerIDSize;
  }
  std::copy(pid.begin(), pid.end(), ad + adLen);
  adLen += kPacketIDSize;
  uint8_t nonce[CipherKey::kGCMNonceSize];
  std::copy(pid.begin(), pid.end(), nonce);
  std::copy_n(d.implicitIV.begin(), 8, nonce + kPacketIDSize);

  Bytes plain(ct.size());
  Error err = d.cipher->Open(nonce, std::span<const uint8_t>(ad, adLen), ct, tag, plain.data());
  if (err) {
    if (warn) warn("gdm decryption failed: " + err.Text());
    return Around(ErrCannotDecrypt, err);
  }
  // The packet ID is authenticated; only now may it move the window.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error e = replay_.Check(bytesx::GetUint32(pid.data()))) return e;
  }
  return plain;
}

Result<Bytes> Codec::decodeAndDecryptCBC(Direction& d, std::span<const uint8_t> body) {
  const size_t h = d.hmac->Size();
  if (body.size() < h + CipherKey::kBlockSize) {
    return Around(ErrCannotDecrypt, ErrCannotDecode.WithDetail(
                                        "too short (" + std::to_string(body.size()) + " bytes)"));
  }
  auto got = body.first(h);
  // Large enough for SHA512, the longest hash supported.
  uint8_t want[64];
  if (Error err = d.hmac->Sum({body.subspan(h)}, want)) return Around(ErrCannotDecrypt, err);
  if (!ConstantTimeEqual(std::span<const uint8_t>(want, h), got)) {
    // Only a prefix of ours: a whole MAC for the sender's bytes would hand
    // anyone who reads the log a forgery.
    if (warn) {
      warn("expected: " + bytesx::Hex(std::span<const uint8_t>(want, 4)) +
           "..., got: " + bytesx::Hex(got));
    }
    return Around(ErrCannotDecrypt, ErrBadHMAC);
  }
  auto iv = body.subspan(h, CipherKey::kBlockSize);
  auto ct = body.subspan(h + CipherKey::kBlockSize);
  // Without this check plain.back() below would read from an empty vector.
  if (ct.empty()) return ErrCannotDecrypt.WithDetail("nothing to decrypt");
  if (ct.size() % CipherKey::kBlockSize != 0) {
    return ErrCannotDecrypt.WithDetail("ciphertext is not a whole number of blocks");
  }
  Bytes plain(ct.size());
  if (Error err = d.cipher->DecryptCBC(iv, ct, plain.data())) return Around(ErrCannotDecrypt, err);
  uint8_t p = plain.back();
  if (p == 0)
    return ErrCannotDecrypt.WithDetail("PKCS#7 unpadding error: padding size cannot be zero");
  if (p > CipherKey::kBlockSize) {
    return ErrCannotDecrypt.WithDetail(
        "PKCS#7 unpadding error: padding size cannot be larger than blockSize");
  }
  // Cannot go below zero: p is at most 16 and the ciphertext holds at least one block.
  plain.resize(plain.size() - p);
  if (plain.size() < kPacketIDSize) return ErrCannotDecrypt.WithDetail("too short for a packet id");
  // Authenticated by the HMAC above.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error e = replay_.Check(bytesx::GetUint32(plain.data()))) return e;
  }
  plain.erase(plain.begin(), plain.begin() + kPacketIDSize);
  return plain;
}

Result<Bytes> Codec::maybeDecompress(Bytes plain) {
  bool decompressed = false;
  auto ip = unframeIPPacket(compression_, std::move(plain), maxPacket_, &decompressed);
  if (!ip.Ok()) {
    // Counts only packets that decrypted but could not be unframed; authentication and replay
    // failures return earlier and are not counted here.
    stats->dropped++;
    return ip.Err();
  }
  if (decompressed) stats->decompressed++;
  return ip;
}

}  // namespace engine::datachannel
