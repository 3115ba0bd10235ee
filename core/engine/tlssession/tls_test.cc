/*
 * These tests check how the TLS layer judges a server's certificate, loads certificates and keys,
 * moves bytes through its in-memory connection and completes a handshake. They share one set of
 * generated certificates, built on first use and only read afterwards. The certificate tests walk
 * tables of cases: a row becomes a config, the config goes through the call under test, and an
 * empty expected error or a null sentinel means success. The connection tests drive TlsBio
 * directly through its two queues, and the last test runs the whole path against a loopback
 * server.
 */
#include "core/engine/tlssession/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/model/logger.h"
#include "core/engine/runtimex/utf8_path.h"
#include "core/engine/tlssession/testpki_test.h"
#include "core/testing/temp_dir.h"

namespace engine::tlssession {
namespace {

using testpki::Bytes;
using testpki::Cert;
using testpki::Make;

// Declaration order matters: members are initialised top to bottom, and issuers are passed by
// address, so ca must precede inter and the leaves, and inter must precede viaInter.
struct PKI {
  Cert ca = Make("Test CA", nullptr, true);
  Cert other = Make("Other CA", nullptr, true);
  Cert inter = Make("Intermediate", &ca, true);
  Cert server = Make("not-a-host-name", &ca, false);
  Cert otherServer = Make("server", &other, false);
  Cert viaInter = Make("via intermediate", &inter, false);
  // The -1 stands where the other leaves have 365; the chain test expects this one to be refused
  // as expired, though its issuer is trusted.
  Cert expired = Make("expired", &ca, false, -1);
  Cert clientAuthOnly = Make("client eku", &ca, false, 365, "clientAuth");
  Cert serverEKU = Make("vpn-1.example.net", &ca, false, 365, "serverAuth");
  Cert nsServer = Make("ns server", &ca, false, 365, nullptr, "server");
  Cert nsClient = Make("ns client", &ca, false, 365, "serverAuth", "client");
};

// A function-local static is built once, on the first call, so every test sees the same
// certificates, and pointers into it stay valid until the program exits.
PKI& Pki() {
  static PKI pki;
  return pki;
}

// Builds a config with an inline CA, no client pair and the default policy, so only the chain
// decides. EXPECT is used because ASSERT returns without a value and would not compile in a
// function that returns one.
std::shared_ptr<CertConfig> ConfigTrusting(const Cert& ca) {
  CertSource src;
  src.CA = Bytes(ca.certPEM);
  auto cfg = newCertConfigFromOptions(src);
  EXPECT_TRUE(cfg.Ok()) << cfg.Err().Text();
  return *cfg;
}

// Chains are given leaf first. The order and the junk entry matter in the intermediate rows: {1,
// 2, 3} between leaf and intermediate is passed over, while a leaf that cannot be parsed leaves
// nothing to verify and gives the same text as an empty chain.
TEST(CustomVerify, ChainsToTheConfiguredCAOnly) {
  auto& p = Pki();
  auto cfg = ConfigTrusting(p.ca);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> chain;
    std::string err;  // empty: accepted
  } cases[] = {
      {"leaf of the CA, name matches no host", {p.server.der}, ""},
      {"any extended key usage", {p.clientAuthOnly.der}, ""},
      {"through an intermediate", {p.viaInter.der, p.inter.der}, ""},
      {"unparseable intermediate skipped", {p.viaInter.der, {1, 2, 3}, p.inter.der}, ""},
      {"intermediate missing",
       {p.viaInter.der},
       "cannot verify chain: unable to get local issuer certificate"},
      {"unrelated CA",
       {p.otherServer.der},
       "cannot verify chain: unable to get local issuer certificate"},
      {"expired", {p.expired.der}, "cannot verify chain: certificate has expired"},
      {"garbage leaf", {{0x30, 0x01}}, "cannot verify chain: nothing to verify"},
      {"nothing", {}, "cannot verify chain: nothing to verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = customVerify(*cfg, c.chain);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // The sentinel and the full text are checked separately: the sentinel is what callers can
      // branch on, the text also pins the reason appended after it.
      EXPECT_TRUE(err.Is(ErrCannotVerifyCertChain));
      EXPECT_EQ(err.Text(), c.err);
    }
  }
}

// What a configured intermediate, remote-cert-tls and verify-x509-name add.
TEST(CustomVerify, PolicyAndIntermediateAnchors) {
  auto& p = Pki();
  // Policies are filled by position: serverEKU, name, nameType, nsServer. So {true, "", "subject"}
  // asks only for the server key usage and leaves nsServer false, while {false, "", "subject",
  // true} asks only for the Netscape type.
  struct Case {
    const char* name;
    const Cert* anchor;
    CertPolicy policy;
    std::vector<std::vector<uint8_t>> chain;
    std::string err;  // empty: accepted
  } cases[] = {
      {"intermediate alone as the anchor", &p.inter, {}, {p.viaInter.der}, ""},
      {"intermediate anchor, root's leaf",
       &p.inter,
       {},
       {p.server.der},
       "cannot verify chain: unable to get local issuer certificate"},
      {"server EKU present", &p.ca, {true, "", "subject"}, {p.serverEKU.der}, ""},
      {"client EKU only",
       &p.ca,
       {true, "", "subject"},
       {p.clientAuthOnly.der},
       "server certificate refused: CN=client eku is not a TLS server's certificate "
       "(remote-cert-tls server)"},
      {"no EKU at all",
       &p.ca,
       {true, "", "subject"},
       {p.server.der},
       "server certificate refused: CN=not-a-host-name is not a TLS server's certificate "
       "(remote-cert-tls server)"},
      {"name", &p.ca, {false, "vpn-1.example.net", "name"}, {p.serverEKU.der}, ""},
      {"name prefix", &p.ca, {false, "vpn-", "name-prefix"}, {p.serverEKU.der}, ""},
      {"subject", &p.ca, {false, "CN=vpn-1.example.net", "subject"}, {p.serverEKU.der}, ""},
      {"subject, older form",
       &p.ca,
       {false, "/CN=vpn-1.example.net", "subject"},
       {p.serverEKU.der},
       ""},
      {"name mismatch",
       &p.ca,
       {false, "vpn-2.example.net", "name"},
       {p.serverEKU.der},
       "server certificate refused: CN=vpn-1.example.net does not match verify-x509-name "
       "vpn-2.example.net"},
      {"prefix mismatch",
       &p.ca,
       {false, "vpn-2", "name-prefix"},
       {p.serverEKU.der},
       "server certificate refused: CN=vpn-1.example.net does not match verify-x509-name vpn-2"},
      {"ns-cert-type: the server type", &p.ca, {false, "", "subject", true}, {p.nsServer.der}, ""},
      {"ns-cert-type: no type, the server EKU",
       &p.ca,
       {false, "", "subject", true},
       {p.serverEKU.der},
       ""},
      {"ns-cert-type: neither",
       &p.ca,
       {false, "", "subject", true},
       {p.server.der},
       "server certificate refused: CN=not-a-host-name is not a TLS server's certificate "
       "(ns-cert-type server)"},
      {"ns-cert-type: a client type wins over the server EKU",
       &p.ca,
       {false, "", "subject", true},
       {p.nsClient.der},
       "server certificate refused: CN=ns client is not a TLS server's certificate (ns-cert-type "
       "server)"},
      {"a name is not a subject",
       &p.ca,
       {false, "vpn-1.example.net", "subject"},
       {p.serverEKU.der},
       "server certificate refused: CN=vpn-1.example.net does not match verify-x509-name "
       "vpn-1.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSource src;
    // The policy lives in the config, not in the verify call, so each row needs a config of its
    // own.
    src.CA = Bytes(c.anchor->certPEM);
    src.policy = c.policy;
    auto cfg = newCertConfigFromOptions(src);
    ASSERT_TRUE(cfg.Ok());
    Error err = customVerify(**cfg, c.chain);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      // The expected sentinel is derived from the expected text: rfind with position 0 is a
      // starts-with test. A text beginning "server certificate refused" requires ErrCertRefused,
      // while "cannot verify chain: ..." requires its absence, so a chain failure is never
      // reported as a policy refusal.
      EXPECT_EQ(err.Is(ErrCertRefused), c.err.rfind("server certificate refused", 0) == 0);
    }
  }
}

// Files in a folder whose name no narrow Windows code page holds; their
// paths are handed on as UTF-8, as the configuration reader does.
class TempDir {
 public:
  std::string Write(const std::string& name, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out. Binary mode keeps the bytes as given on Windows.
    std::ofstream(dir_.path() / name, std::ios::binary) << data;
    return runtimex::UTF8FromPath(dir_.path() / name);
  }

 private:
  testing_support::TempDir dir_{"tlssession-test-证书"};
};

TEST(CertConfig, SourcesAndErrors) {
  auto& p = Pki();
  TempDir dir;
  // Two certificates in one file: the loader has to accept a bundle as the CA source.
  const std::string caFile = dir.Write("ca.pem", p.ca.certPEM + p.other.certPEM);
  const std::string certFile = dir.Write("cert.pem", p.clientAuthOnly.certPEM);
  const std::string keyFile = dir.Write("key.pem", p.clientAuthOnly.keyPEM);
  // A well-formed key that belongs to another certificate, so the row using it fails on the
  // mismatch and not on parsing.
  const std::string wrongKeyFile = dir.Write("wrong.pem", p.server.keyPEM);
  const std::string junk = dir.Write("junk.pem", "not pem");

  // Sources are filled by position: CA, certificate and key paths, then the same three as inline
  // bytes, with the policy left at its default. An empty text skips the text comparison, and
  // clientCert is only looked at in rows that succeed.
  struct Case {
    const char* name;
    CertSource src;
    const Error* sentinel;  // null: success
    std::string text;
    bool clientCert;
  } cases[] = {
      {"files", {caFile, certFile, keyFile, {}, {}, {}}, nullptr, "", true},
      {"missing ca file",
       {dir.Write("x", "") + "-gone", certFile, keyFile, {}, {}, {}},
       &ErrBadCA,
       "",
       false},
      {"ca file without certificates",
       {junk, certFile, keyFile, {}, {}, {}},
       &ErrBadCA,
       "bad ca conf: cannot parse ca cert",
       false},
      {"key of another certificate",
       {caFile, certFile, wrongKeyFile, {}, {}, {}},
       &ErrBadKeypair,
       "",
       false},
      {"inline ca only", {"", "", "", Bytes(p.ca.certPEM), {}, {}}, nullptr, "", false},
      {"inline pair",
       {"", "", "", Bytes(p.ca.certPEM), Bytes(p.clientAuthOnly.certPEM),
        Bytes(p.clientAuthOnly.keyPEM)},
       nullptr,
       "",
       true},
      {"inline bad key",
       {"", "", "", Bytes(p.ca.certPEM), Bytes(p.clientAuthOnly.certPEM), Bytes("junk")},
       &ErrBadKeypair,
       "",
       false},
      {"inline junk ca",
       {"", "", "", Bytes("junk"), {}, {}},
       &ErrBadCA,
       "bad ca conf: cannot parse ca cert",
       false},
      {"ca file beside user and password", {caFile, "", "", {}, {}, {}}, nullptr, "", false},
      {"ca file, inline pair",
       {caFile, "", "", {}, Bytes(p.clientAuthOnly.certPEM), Bytes(p.clientAuthOnly.keyPEM)},
       nullptr,
       "",
       true},
      {"inline ca, files of the pair",
       {"", certFile, keyFile, Bytes(p.ca.certPEM), {}, {}},
       nullptr,
       "",
       true},
      {"certificate without its key",
       {caFile, certFile, "", {}, {}, {}},
       &ErrBadKeypair,
       "bad keypair conf: a certificate without its key",
       false},
      {"key without its certificate",
       {"", "", keyFile, Bytes(p.ca.certPEM), {}, {}},
       &ErrBadKeypair,
       "bad keypair conf: a key without its certificate",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newCertConfigFromOptions(c.src);
    if (!c.sentinel) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ((*r)->HasClientCert(), c.clientCert);
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_TRUE(r.Err().Is(*c.sentinel)) << r.Err().Text();
      if (!c.text.empty()) EXPECT_EQ(r.Err().Text(), c.text);
    }
  }
}

TEST(TlsBio, WriteCopiesAndReadSplitsBufferedBytes) {
  model::NullLogger log;
  // With room for four items, Write and Send can finish on this one thread before anything is
  // received.
  auto down = std::make_shared<ByteQueue>(4);
  auto up = std::make_shared<ByteQueue>(4);
  TlsBio bio(down, up, log);
  std::vector<uint8_t> buf = {1, 2, 3};
  ASSERT_TRUE(bio.Write(buf).Ok());
  buf[0] = 9;  // the TLS library reuses its buffer
  EXPECT_EQ(down->Recv(), (std::vector<uint8_t>{1, 2, 3}));

  // One five-byte item serves two reads: the first takes 10 and 11, the second gets the remaining
  // 12, 13 and 14. The second returns 3 instead of waiting to fill its 16 bytes, which is why
  // many[2] is 14.
  up->Send({10, 11, 12, 13, 14});
  uint8_t two[2];
  ASSERT_EQ(*bio.Read(two), 2u);
  EXPECT_EQ(two[0], 10);
  uint8_t many[16];
  ASSERT_EQ(*bio.Read(many), 3u);
  EXPECT_EQ(many[2], 14);
}

TEST(TlsBio, CloseWakesBlockedCallsAndDeadlineEndsARead) {
  model::NullLogger log;
  // Nothing is buffered and no peer ever takes part, so a Read or Write here can end only through
  // the deadline or Close.
  auto down = std::make_shared<ByteQueue>(0);
  auto up = std::make_shared<ByteQueue>(0);
  TlsBio bio(down, up, log);

  bio.SetReadDeadline(runtimex::Clock::now() + std::chrono::milliseconds(20));
  uint8_t b[4];
  auto timedOut = bio.Read(b);
  ASSERT_FALSE(timedOut.Ok());
  EXPECT_TRUE(timedOut.Err().Is(model::ErrNetTimeout));
  // The deadline has passed by now; left in place, it would end the next Read with ErrNetTimeout
  // instead of letting it block until Close.
  bio.SetReadDeadline(std::nullopt);

  // Both start as an unrelated error, so the final checks pass only if the threads stored the
  // results of their calls.
  Result<size_t> readResult = Error::NewError("not run");
  Result<size_t> writeResult = Error::NewError("not run");
  std::thread reader([&] { readResult = bio.Read(b); });
  std::thread writer([&] { writeResult = bio.Write(b); });
  // Gives both threads time to block, so that Close is tested as a wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(bio.Close());
  // A second Close must succeed as well; an Error that tests false means success.
  EXPECT_FALSE(bio.Close());
  // The results are written by the threads, so they may be read only after both joins.
  reader.join();
  writer.join();
  EXPECT_TRUE(readResult.Err().Is(model::ErrNetClosed));
  EXPECT_TRUE(writeResult.Err().Is(model::ErrNetClosed));
}

TEST(TlsHandshake, AgainstALoopbackServer) {
  auto& p = Pki();
  struct Case {
    const char* name;
    const Cert* serverCert;
    // Also the version expected after success: with a server limited to TLS 1.2 the connection
    // must report TLS1_2_VERSION.
    int serverMax;
    std::string errPart;  // empty: success
    // A second sentinel the same error must match besides ErrBadHandshake. For the unrelated CA it
    // is ErrCannotVerifyCertChain, showing that the verification error survives inside the
    // handshake error.
    const Error* carried;
  } cases[] = {
      {"TLS 1.3, certificate of the CA", &p.server, TLS1_3_VERSION, "", nullptr},
      {"TLS 1.2", &p.server, TLS1_2_VERSION, "", nullptr},
      {"certificate of an unrelated CA", &p.otherServer, TLS1_3_VERSION,
       "handshake failure: cannot verify chain: unable to get local issuer certificate",
       &ErrCannotVerifyCertChain},
      {"server stuck at TLS 1.1", &p.server, TLS1_1_VERSION,
       "handshake failure: ", &ErrBadHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpki::LoopbackServer server(*c.serverCert, c.serverMax);
    model::NullLogger log;
    // The connection made below works on this object by reference, so bio is declared first and
    // thus destroyed after it.
    TlsBio bio(server.down(), server.up(), log);
    // The client trusts the same CA in every row; only the server's certificate and version limit
    // change.
    auto cfg = initTLS(ConfigTrusting(p.ca));
    ASSERT_TRUE(cfg.Ok());
    auto conn = tlsHandshake(bio, **cfg);
    if (c.errPart.empty()) {
      ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
      EXPECT_EQ((*conn)->Version(), c.serverMax);
      // The trailing zero byte shows that data is carried by length and not cut like a C string.
      // The server is expected to send the same bytes back.
      const std::vector<uint8_t> msg = {'h', 'i', 0};
      ASSERT_TRUE((*conn)->Write(msg).Ok());
      uint8_t buf[64];
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.Ok()) << n.Err().Text();
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), msg);
    } else {
      ASSERT_FALSE(conn.Ok());
      EXPECT_TRUE(conn.Err().Is(ErrBadHandshake));
      EXPECT_TRUE(conn.Err().Is(*c.carried));
      // Only the start of the text is compared, so the TLS 1.1 row does not depend on the reason
      // that follows "handshake failure: ".
      EXPECT_EQ(conn.Err().Text().rfind(c.errPart, 0), 0u) << conn.Err().Text();
    }
    bio.Close();
  }
}

}  // namespace
}  // namespace engine::tlssession
