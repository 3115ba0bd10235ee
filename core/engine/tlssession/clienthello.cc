/*
 * Turns a raw TLS ClientHello record into separate fields and then into the OpenSSL configuration
 * strings that would produce the same message. Bytes flow one way: DecodeHex turns hex text into a
 * record, ParseClientHelloRecord copies it into a ClientHelloFields, and DeriveOpenSSLSettings
 * reads that through the accessors for single extensions. The parser checks the outer structure
 * strictly but keeps extension bodies as raw bytes, which the accessors decode on demand. The
 * derivation works as a gate: it either proves that a fixed set of rules holds and returns
 * settings, or returns an error and no partial result.
 */
#include "core/engine/tlssession/clienthello.h"

#include <algorithm>
#include <map>

#include "core/engine/bytesx/bytesx.h"

namespace engine::tlssession {

// The adjacent literals join into one string, which must stay an even number of hex digits with no
// separators, because DecodeHex refuses anything else. A change in content also needs the
// enclosing length fields changed: the record header says 0x0114, or 276, and the parser insists
// that exactly 276 bytes follow it.
const std::string_view kClientHelloTemplateHex =
    "1603010114010001100303101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f20404142"
    "43"
    "4445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f0032130213031301c02cc030009fcca9cca8cc"
    "aa"
    "c02bc02f009ec024c028006bc023c0270067c00ac0140039c009c013003300ff01000095000b000403000102000a00"
    "16"
    "0014001d0017001e00190018010001010102010301040016000000170000000d002a00280403050306030807080808"
    "09"
    "080a080b080408050806040105010601030303010302040205020602002b0009080304030303020301002d00020101"
    "00"
    "3300260024001d0020808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";

namespace {

const Error kMalformed = Error::NewError("malformed ClientHello");

// Gives every parse failure the same base error, with the detail naming the element that stopped
// the parser.
Error Malformed(const char* what) { return kMalformed.WithDetail(what); }

// Reads big-endian pairs, so the bytes 13 02 13 03 give 0x1302, 0x1303. Testing i + 1 against the
// size, rather than i against size() - 1, keeps an empty span from wrapping around. An odd last
// byte is dropped silently, so a caller that must refuse odd lengths has to check first, as the
// cipher suite step does.
std::vector<uint16_t> U16List(std::span<const uint8_t> b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(bytesx::GetUint16(&b[i]));
  return out;
}

// Reads a vector with an n-byte length prefix.
Result<std::span<const uint8_t>> ReadVec(bytesx::Reader& r, int lenBytes) {
  // The length is built most significant byte first: 00 01 10 becomes 0x110, or 272. The
  // accumulator has 32 bits, so lenBytes must not exceed 4; the callers here use 1, 2 and 3. ReadN
  // is relied on to fail when fewer than n bytes remain, which is how a length that overruns its
  // container is caught.
  uint32_t n = 0;
  for (int i = 0; i < lenBytes; ++i) {
    auto b = r.ReadByte();
    if (!b.Ok()) return b.Err();
    n = n << 8 | *b;
  }
  return r.ReadN(n);
}

}  // namespace

// Returns the first match if a type is repeated. The pointer refers into the extensions vector, so
// it goes stale once that vector is changed. Null means absent, which differs from an extension
// that is present with empty data, as types 22 and 23 are in the template.
const TLSExtension* ClientHelloFields::Extension(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::vector<uint8_t> ClientHelloFields::ECPointFormats() const {
  auto* e = Extension(11);
  if (!e || e->data.empty()) return {};
  // The first byte is the list length, clamped to the bytes really there. Data 03 00 01 02 gives
  // {0, 1, 2}; with a first byte of 09 the end is still min(4, 10) = 4, so nothing past the vector
  // is read.
  return {e->data.begin() + 1, e->data.begin() + std::min<size_t>(e->data.size(), 1 + e->data[0])};
}

std::vector<uint16_t> ClientHelloFields::SupportedGroups() const {
  auto* e = Extension(10);
  if (!e || e->data.size() < 2) return {};
  // Skips the two-byte list length and takes the rest of the extension as the list. The size check
  // above matters because subspan(2) on shorter data is undefined behaviour.
  return U16List(std::span(e->data).subspan(2));
}

std::vector<uint16_t> ClientHelloFields::SignatureAlgorithms() const {
  auto* e = Extension(13);
  if (!e || e->data.size() < 2) return {};
  return U16List(std::span(e->data).subspan(2));
}

std::vector<uint16_t> ClientHelloFields::SupportedVersions() const {
  auto* e = Extension(43);
  if (!e || e->data.empty()) return {};
  // The list length is a single byte here, not two as for groups and signature algorithms, hence
  // an offset of 1.
  return U16List(std::span(e->data).subspan(1));
}

std::vector<uint8_t> ClientHelloFields::PSKKeyExchangeModes() const {
  auto* e = Extension(45);
  if (!e || e->data.empty()) return {};
  return {e->data.begin() + 1, e->data.end()};
}

// Walks entries of group, two-byte key length and key, and keeps just the group. ReadVec is called
// on the key to step over it. A damaged entry ends the walk, so the result holds the groups read
// before it and no error is reported; a caller sees the damage only as a list that differs from
// the one it expects.
std::vector<uint16_t> ClientHelloFields::KeyShareGroups() const {
  std::vector<uint16_t> out;
  auto* e = Extension(51);
  if (!e) return out;
  bytesx::Reader r(e->data);
  auto shares = ReadVec(r, 2);
  if (!shares.Ok()) return out;
  bytesx::Reader s(*shares);
  while (s.Len() > 0) {
    auto g = bytesx::ReadUint16(s);
    if (!g.Ok()) break;
    auto key = ReadVec(s, 2);
    if (!key.Ok()) break;
    out.push_back(*g);
  }
  return out;
}

// Works from the outside in: record header, handshake header, then the body through its own
// reader, so a bad inner length can't reach past its container. The result owns copies of the data
// and doesn't depend on the record buffer afterwards.
Result<ClientHelloFields> ParseClientHelloRecord(std::span<const uint8_t> record) {
  ClientHelloFields hello;
  bytesx::Reader r(record);
  auto type = r.ReadByte();
  auto ver = bytesx::ReadUint16(r);
  auto len = bytesx::ReadUint16(r);
  if (!type.Ok() || !ver.Ok() || !len.Ok()) return Malformed("short record header");
  hello.recordType = *type;
  hello.recordVersion = *ver;
  hello.recordLength = *len;
  if (hello.recordType != 0x16) return Malformed("not a handshake record");
  // Equality, not a minimum: a truncated record, trailing bytes and a second record in the same
  // buffer are all refused.
  if (r.Len() != hello.recordLength) return Malformed("record length mismatch");
  auto hsType = r.ReadByte();
  if (!hsType.Ok()) return Malformed("missing handshake type");
  hello.handshakeType = *hsType;
  if (hello.handshakeType != 1) return Malformed("not a ClientHello");
  auto body = ReadVec(r, 3);
  if (!body.Ok()) return Malformed("short handshake body");
  // This counts the body without the four-byte handshake header, so it is 272 where recordLength
  // is 276.
  hello.handshakeLength = static_cast<uint32_t>(body->size());
  if (r.Len() != 0) return Malformed("bytes after the ClientHello");

  bytesx::Reader b(*body);
  auto legacy = bytesx::ReadUint16(b);
  if (!legacy.Ok()) return Malformed("missing version");
  hello.legacyVersion = *legacy;
  auto random = b.ReadN(32);
  if (!random.Ok()) return Malformed("short random");
  hello.random.assign(random->begin(), random->end());
  auto sid = ReadVec(b, 1);
  // TLS limits the session ID to 32 bytes, though its one-byte length could claim up to 255.
  if (!sid.Ok() || sid->size() > 32) return Malformed("bad session ID");
  hello.sessionID.assign(sid->begin(), sid->end());
  auto suites = ReadVec(b, 2);
  if (!suites.Ok() || suites->size() % 2 != 0) return Malformed("bad cipher suites");
  hello.cipherSuites = U16List(*suites);
  auto comp = ReadVec(b, 1);
  if (!comp.Ok()) return Malformed("bad compression methods");
  hello.compressionMethods.assign(comp->begin(), comp->end());
  // A body may legally end after the compression methods. This returns an empty extension list
  // instead of failing on a missing extensions length.
  if (b.Len() == 0) return hello;
  auto exts = ReadVec(b, 2);
  if (!exts.Ok()) return Malformed("bad extensions");
  if (b.Len() != 0) return Malformed("bytes after the extensions");
  bytesx::Reader e(*exts);
  while (e.Len() > 0) {
    auto t = bytesx::ReadUint16(e);
    if (!t.Ok()) return Malformed("bad extension type");
    auto d = ReadVec(e, 2);
    if (!d.Ok()) return Malformed("bad extension data");
    hello.extensions.push_back({*t, {d->begin(), d->end()}});
  }
  return hello;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length is what makes hex[i + 1] valid in the loop below. Empty input passes and gives
  // an empty vector.
  if (hex.size() % 2 != 0) return Error::NewError("odd length hex string");
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error::NewError("invalid byte in hex string");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// The tables are function-local statics, built on first use, so they don't depend on the
// initialization order of globals in other files. Membership in this one also decides whether
// DeriveOpenSSLSettings treats a code as a TLS 1.3 suite.
const std::map<uint16_t, const char*>& TLS13Suites() {
  static const std::map<uint16_t, const char*> m = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  return m;
}

// The names are OpenSSL's own cipher list names, not the standard TLS_ names used for TLS 1.3,
// because the two OpenSSL settings expect different spellings. The SCSV 0x00FF has no entry, so it
// must be filtered out before Join.
const std::map<uint16_t, const char*>& TLS12Suites() {
  static const std::map<uint16_t, const char*> m = {
      {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
      {0x009F, "DHE-RSA-AES256-GCM-SHA384"},
      {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
      {0xCCAA, "DHE-RSA-CHACHA20-POLY1305"},
      {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
      {0x009E, "DHE-RSA-AES128-GCM-SHA256"},
      {0xC024, "ECDHE-ECDSA-AES256-SHA384"},
      {0xC028, "ECDHE-RSA-AES256-SHA384"},
      {0x006B, "DHE-RSA-AES256-SHA256"},
      {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
      {0xC027, "ECDHE-RSA-AES128-SHA256"},
      {0x0067, "DHE-RSA-AES128-SHA256"},
      {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
      {0xC014, "ECDHE-RSA-AES256-SHA"},
      {0x0039, "DHE-RSA-AES256-SHA"},
      {0xC009, "ECDHE-ECDSA-AES128-SHA"},
      {0xC013, "ECDHE-RSA-AES128-SHA"},
      {0x0033, "DHE-RSA-AES128-SHA"},
      {0x009D, "AES256-GCM-SHA384"},
      {0x009C, "AES128-GCM-SHA256"},
      {0x003D, "AES256-SHA256"},
      {0x003C, "AES128-SHA256"},
      {0x0035, "AES256-SHA"},
      {0x002F, "AES128-SHA"},
  };
  return m;
}

const std::map<uint16_t, const char*>& Groups() {
  static const std::map<uint16_t, const char*> m = {
      {0x001D, "X25519"},    {0x0017, "P-256"},     {0x001E, "X448"},      {0x0019, "P-521"},
      {0x0018, "P-384"},     {0x0100, "ffdhe2048"}, {0x0101, "ffdhe3072"}, {0x0102, "ffdhe4096"},
      {0x0103, "ffdhe6144"}, {0x0104, "ffdhe8192"},
  };
  return m;
}

const std::map<uint16_t, const char*>& SigAlgs() {
  static const std::map<uint16_t, const char*> m = {
      {0x0403, "ECDSA+SHA256"},
      {0x0503, "ECDSA+SHA384"},
      {0x0603, "ECDSA+SHA512"},
      {0x0807, "ed25519"},
      {0x0808, "ed448"},
      {0x0809, "rsa_pss_pss_sha256"},
      {0x080A, "rsa_pss_pss_sha384"},
      {0x080B, "rsa_pss_pss_sha512"},
      {0x0804, "rsa_pss_rsae_sha256"},
      {0x0805, "rsa_pss_rsae_sha384"},
      {0x0806, "rsa_pss_rsae_sha512"},
      {0x0401, "RSA+SHA256"},
      {0x0501, "RSA+SHA384"},
      {0x0601, "RSA+SHA512"},
      {0x0303, "ECDSA+SHA224"},
      {0x0301, "RSA+SHA224"},
      {0x0302, "DSA+SHA224"},
      {0x0402, "DSA+SHA256"},
      {0x0502, "DSA+SHA384"},
      {0x0602, "DSA+SHA512"},
      {0x0203, "ECDSA+SHA1"},
      {0x0201, "RSA+SHA1"},
      {0x0202, "DSA+SHA1"},
  };
  return m;
}

// Keeps the order of codes, not of the map, since that order is the preference sent on the wire.
// One unknown code fails the whole list, and the error prints it in decimal: 0x1234 appears as
// 4660. An empty list gives an empty string, not an error.
Result<std::string> Join(const std::vector<uint16_t>& codes,
                         const std::map<uint16_t, const char*>& names, const char* what) {
  std::string out;
  for (uint16_t c : codes) {
    auto it = names.find(c);
    if (it == names.end()) {
      return Error::NewError(std::string("unsupported ") + what + " " + std::to_string(c));
    }
    if (!out.empty()) out += ':';
    out += it->second;
  }
  return out;
}

}  // namespace

Result<OpenSSLSettings> DeriveOpenSSLSettings(const ClientHelloFields& hello) {
  // The extensions OpenSSL builds itself, in the order it sends them.
  static const std::vector<uint16_t> kOrder = {11, 10, 22, 23, 13, 43, 45, 51};
  std::vector<uint16_t> types;
  for (const auto& e : hello.extensions) types.push_back(e.type);
  // Comparing whole vectors refuses a missing, extra, repeated or reordered extension in one step.
  if (types != kOrder) return Error::NewError("extension list not reproducible");
  if (hello.legacyVersion != 0x0303) return Error::NewError("legacy version not reproducible");
  if (hello.compressionMethods != std::vector<uint8_t>{0})
    return Error::NewError("compression not reproducible");
  if (hello.ECPointFormats() != std::vector<uint8_t>{0, 1, 2})
    return Error::NewError("point formats not reproducible");
  if (hello.PSKKeyExchangeModes() != std::vector<uint8_t>{1})
    return Error::NewError("psk modes not reproducible");
  const auto groups = hello.SupportedGroups();
  // Accepts exactly one key share, for the first supported group: groups starting with 0x001D need
  // shares of exactly {0x001D}. The empty test must come first, because front() on an empty vector
  // is undefined.
  if (groups.empty() || hello.KeyShareGroups() != std::vector<uint16_t>{groups.front()}) {
    return Error::NewError("key share not reproducible");
  }

  OpenSSLSettings s;
  std::vector<uint16_t> tls13, tls12;
  for (size_t i = 0; i < hello.cipherSuites.size(); ++i) {
    uint16_t c = hello.cipherSuites[i];
    if (c == 0x00FF) {
      // OpenSSL always ends the list with the renegotiation SCSV.
      if (i + 1 != hello.cipherSuites.size()) return Error::NewError("SCSV not last");
      continue;
    }
    if (TLS13Suites().count(c)) {
      // The two kinds of suite end up in separate strings, which can't express an interleaved
      // order. Once a TLS 1.2 entry has been seen, a later TLS 1.3 suite is therefore refused.
      if (!tls12.empty()) return Error::NewError("TLS 1.3 suites must come first");
      tls13.push_back(c);
    } else {
      // Codes unknown to both tables land here too, and Join then rejects them.
      tls12.push_back(c);
    }
  }
  // The loop catches an SCSV in the wrong place; this catches one that is absent. Testing for
  // empty first keeps back() valid.
  if (hello.cipherSuites.empty() || hello.cipherSuites.back() != 0x00FF)
    return Error::NewError("missing SCSV");
  auto t13 = Join(tls13, TLS13Suites(), "cipher suite");
  if (!t13.Ok()) return t13.Err();
  auto t12 = Join(tls12, TLS12Suites(), "cipher suite");
  if (!t12.Ok()) return t12.Err();
  auto g = Join(groups, Groups(), "group");
  if (!g.Ok()) return g.Err();
  auto sig = Join(hello.SignatureAlgorithms(), SigAlgs(), "signature algorithm");
  if (!sig.Ok()) return sig.Err();
  s.tls13Suites = *t13;
  s.tls12Ciphers = *t12;
  s.groups = *g;
  s.sigalgs = *sig;

  const auto versions = hello.SupportedVersions();
  if (versions.empty()) return Error::NewError("missing supported versions");
  for (size_t i = 0; i < versions.size(); ++i) {
    // OpenSSL lists every version from its maximum down to its minimum.
    if (versions[i] < 0x0301 || versions[i] > 0x0304) return Error::NewError("unsupported version");
    // A minimum and a maximum can't describe a gap or another order. 0x0304, 0x0303, 0x0302 passes
    // and gives the range 0x0302 to 0x0304, while 0x0304, 0x0302 fails because 0x0302 is not
    // 0x0304 - 1.
    if (i > 0 && versions[i] != versions[i - 1] - 1)
      return Error::NewError("versions not contiguous");
  }
  s.maxVersion = versions.front();
  s.minVersion = versions.back();
  return s;
}

}  // namespace engine::tlssession
