/*
 * Drives the TLS session worker against an in-process TLS server and checks the key slots, session
 * state, failures and log lines it produces. A ServerScript decides how the peer answers; the
 * fixture wires the loopback server's queues into a Service and starts an exchange by sending a
 * reset notification. Tests fill in the script before Run, since the worker starts there, and read
 * what it recorded under its mutex. The two MessageReader tests need no worker or TLS: they feed
 * the reader from small hand-written Handshakers.
 */
#include "core/engine/tlssession/tlssession.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/packetmuxer/testsession_test.h"
#include "core/engine/tlssession/testpki_test.h"

namespace engine::tlssession {
namespace {

using enginetest::RecvWithin;
using enginetest::TestSession;
using enginetest::WaitLogged;
using testpki::Bytes;
using testpki::Cert;
using testpki::LoopbackServer;
using namespace std::chrono_literals;

// Member order matters: each server certificate is signed through a pointer to a CA declared above
// it. Both are named "server", so a test that swaps them changes only the issuer.
struct PKI {
  Cert ca = testpki::Make("Test CA", nullptr, true);
  Cert other = testpki::Make("Other CA", nullptr, true);
  Cert server = testpki::Make("server", &ca, false);
  Cert otherServer = testpki::Make("server", &other, false);
};
// Made on the first call and shared by all tests of the process, so tests must treat it as
// read-only.
PKI& Pki() {
  static PKI p;
  return p;
}

// What the fake OpenVPN server does with the client's messages.
struct ServerScript {
  bool splitKeyMessage = false;  // its key-method-2 message in two records
  int ignorePushRequests = 0;    // how many push requests go unanswered
  // Has no terminating zero: the handler adds it. Tests extend the reply by appending ",option
  // value".
  std::string pushAnswer =
      "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ifconfig 10.8.0.2 255.255.255.0,peer-id 3";
  // Control messages it sends right after its push reply.
  std::vector<std::string> afterPush;

  // Guards the fields below, which the handler writes while a test may be reading them.
  std::mutex mu;
  // Overwritten by each exchange: after a renegotiation it holds the second message.
  std::vector<uint8_t> clientKeyMessage;
  int keyMessages = 0;
  int pushRequests = 0;

  static std::vector<uint8_t> KeyMessage() {
    std::vector<uint8_t> m = {0, 0, 0, 0, 2};
    // The two 32-byte randoms, as A0 to AF four times over. R1 starts at offset 5, so its first
    // byte is 0xA0.
    for (int i = 0; i < 64; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    auto opts = *bytesx::EncodeOptionStringToBytes(
        "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,key-method 2,tls-server");
    m.insert(m.end(), opts.begin(), opts.end());
    // Each string is a two-byte length that counts the terminating zero, then that zero: an empty
    // one is 0, 1, 0.
    for (int i = 0; i < 2; ++i) m.insert(m.end(), {0, 1, 0});  // empty user name and password
    return m;
  }

  // The handler keeps a pointer to this script, so the script must outlive the server that calls
  // it.
  LoopbackServer::Handler Handler() {
    return
        [this](std::vector<uint8_t> data, const std::function<void(std::vector<uint8_t>)>& reply) {
          std::lock_guard lock(mu);
          // The size test comes first so that data[4] exists. Four zero bytes and the method
          // number open a key message, which a text message never does.
          if (data.size() > 4 && data[0] == 0 && data[4] == 2) {
            clientKeyMessage = data;
            keyMessages++;
            auto km = KeyMessage();
            if (splitKeyMessage) {
              // Byte 40 lies inside the randoms (offsets 5 to 68), so the first record ends before
              // the options string and its length, and the reader has to read again.
              reply({km.begin(), km.begin() + 40});
              reply({km.begin() + 40, km.end()});
            } else {
              reply(km);
            }
            return;
          }
          if (data == PushRequest()) {
            // Counts ignored requests too. With ignorePushRequests at 1, the first request gives 1
            // <= 1 and is dropped; the second gives 2 <= 1, false, and is answered.
            if (++pushRequests <= ignorePushRequests) return;
            std::vector<uint8_t> answer = Bytes(pushAnswer);
            // The reader cuts text messages at this zero; without it the client would keep waiting
            // and asking again.
            answer.push_back(0);
            reply(answer);
            // These may reach the client together with the push reply. The reader keeps whatever
            // follows a message's zero, and the same reader later serves the control message loop.
            for (const auto& m : afterPush) {
              std::vector<uint8_t> msg = Bytes(m);
              msg.push_back(0);
              reply(msg);
            }
          }
        };
  }
};

// The CA given here is the one the client trusts. The server's certificate goes to Run separately,
// so a test can make the two disagree.
config::OpenVPNOptions Options(const Cert& ca) {
  config::OpenVPNOptions o;
  o.Proto = "udp";
  o.Cipher = "AES-256-GCM";
  o.Auth = "SHA256";
  o.Compress = "empty";
  o.Username = "alice";
  o.Password = "secret";
  o.CA = Bytes(ca.certPEM);
  return o;
}

class TLSSessionTest : public testing::Test {
 protected:
  // `down`, when given, carries the client's records instead of the server's own queue.
  void Run(const Cert& serverCert, config::OpenVPNOptions options,
           std::shared_ptr<ByteQueue> down = nullptr) {
    server_ = std::make_unique<LoopbackServer>(serverCert, TLS1_3_VERSION, script_.Handler());
    s_ = std::make_unique<TestSession>(std::move(options));
    // Room for one entry lets the reset be queued whether or not the worker is already waiting,
    // and lets the worker hand over a slot that no test has asked for yet.
    svc_.NotifyTLS = std::make_shared<NotificationQueue>(1);
    svc_.TLSRecordUp = server_->up();
    svc_.TLSRecordDown = down ? down : server_->down();
    svc_.KeyUp = std::make_shared<KeyQueue>(1);
    // Keeps the resend test from waiting the default three seconds.
    svc_.pushRequestInterval = 50ms;
    svc_.StartWorkers(*s_->cfg, *s_->workers, s_->session);
    s_->session->SetNegotiationState(model::S_START);
    ASSERT_TRUE(svc_.NotifyTLS->Send(model::Notification{model::NotificationReset}));
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }
  static constexpr const char* kOtherCAWarning =
      "tlssession: worker: handshake failure: cannot verify chain: unable to get local issuer "
      "certificate";

  // Declared before server_ and so destroyed after it, as the server's handler points into it.
  ServerScript script_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<TestSession> s_;
  Service svc_;
};

TEST_F(TLSSessionTest, FullExchangeReachesActiveAndHandsOverTheKey) {
  script_.splitKeyMessage = true;  // the server's message spans two TLS records
  script_.ignorePushRequests = 1;  // the first push request goes unanswered
  Run(Pki().server, Options(Pki().ca));
  auto slot = RecvWithin(*svc_.KeyUp);
  ASSERT_TRUE(slot) << "no key slot";
  EXPECT_TRUE((*slot)->Ready());
  EXPECT_EQ((*slot)->Remote()->R1[0], 0xA0);
  // Needs no waiting: the worker sets S_ACTIVE and the tunnel information before it sends the
  // slot.
  EXPECT_EQ(s_->session->NegotiationState(), model::S_ACTIVE);
  auto info = s_->session->TunnelInfo();
  EXPECT_EQ(info.IP, "10.8.0.2");
  EXPECT_EQ(info.NetMask, "255.255.255.0");
  EXPECT_EQ(info.GW, "10.8.0.1");
  EXPECT_TRUE(info.HasPeerID);
  EXPECT_EQ(info.PeerID, 3);
  EXPECT_EQ(info.MTU, 1500);

  std::lock_guard lock(script_.mu);
  EXPECT_GE(script_.pushRequests, 2);  // more under load: the interval here is short
  // Rebuilt from the slot's own local key material, so the whole message can be compared byte for
  // byte.
  auto want = encodeClientControlMessageAsBytes((*slot)->Local()->Bytes(),
                                                Options(Pki().ca).ServerOptionsString(), "alice",
                                                "secret", PeerInfo(Options(Pki().ca)));
  EXPECT_EQ(script_.clientKeyMessage, *want);
}

// A renegotiation: a new TLS session on the same control channel, key
// method 2 again (the pushed auth token as password), no push request, and
// the new key ID's slot for the data channel; the session stays up.
TEST_F(TLSSessionTest, RenegotiationRunsANewTLSSessionForTheNextKey) {
  script_.pushAnswer += ",auth-token tok-123";
  Run(Pki().server, Options(Pki().ca));
  auto first = RecvWithin(*svc_.KeyUp);
  ASSERT_TRUE(first);
  EXPECT_TRUE(s_->logger->Has(
      "info",
      "Server pushed options: map[PUSH_REPLY:[] auth-token:[[redacted]] ifconfig:[10.8.0.2 "
      "255.255.255.0] peer-id:[3] route-gateway:[10.8.0.1] topology:[subnet]]"));
  // The test plays the layers above: it marks key 0 as established and opens key 1, because the
  // worker takes a non-zero index of the active slot as a renegotiation.
  s_->session->SetRemoteSessionID({1, 2, 3, 4, 5, 6, 7, 8});
  s_->session->SetNegotiationState(model::S_GENERATED_KEYS);
  s_->session->KeyEstablished(0, runtimex::Clock::now());
  ASSERT_TRUE(s_->session->StartKeyNegotiation(1, runtimex::Clock::now()).Ok());
  // Must come before the reset, since the worker may start its new handshake as soon as it is
  // notified.
  server_->NewSession();
  ASSERT_TRUE(svc_.NotifyTLS->Send(model::Notification{model::NotificationReset}));

  auto next = RecvWithin(*svc_.KeyUp);
  ASSERT_TRUE(next) << "no key slot for the renegotiation";
  EXPECT_EQ((*next)->Index(), 1u);
  EXPECT_TRUE((*next)->Ready());
  EXPECT_NE(*next, *first);
  // For a key ID other than 0 the exchange returns before it touches the negotiation state or the
  // tunnel information.
  EXPECT_EQ(s_->session->NegotiationState(), model::S_GENERATED_KEYS);
  EXPECT_EQ(s_->session->TunnelInfo().IP, "10.8.0.2");

  std::lock_guard lock(script_.mu);
  EXPECT_EQ(script_.keyMessages, 2);
  EXPECT_EQ(script_.pushRequests, 1);
  auto want = encodeClientControlMessageAsBytes((*next)->Local()->Bytes(),
                                                Options(Pki().ca).ServerOptionsString(), "alice",
                                                "tok-123", PeerInfo(Options(Pki().ca)));
  EXPECT_EQ(script_.clientKeyMessage, *want);
}

// Once the tunnel is up the TLS session goes on reading the server's control
// messages: its exit notification ends the session with the reason, any
// other message is only logged by its name.
TEST_F(TLSSessionTest, ServersRestartMessageEndsTheSession) {
  script_.afterPush = {"INFO,secret-looking text", "RESTART"};
  Run(Pki().server, Options(Pki().ca));
  ASSERT_TRUE(RecvWithin(*svc_.KeyUp)) << "no key slot";
  ASSERT_TRUE(s_->workers->ShouldShutdown().Wait(5s)) << "the session did not end";
  Error reason = s_->session->EndReason();
  EXPECT_TRUE(reason.Is(session::ErrServerExit));
  EXPECT_EQ(reason.Text(), "server exit notification: RESTART");
  EXPECT_TRUE(s_->logger->Has("info", "tlssession: worker: control message INFO ignored"));
  for (const auto& l : s_->logger->Lines()) {
    EXPECT_EQ(l.msg.find("secret-looking"), std::string::npos) << l.msg;
  }
}

TEST_F(TLSSessionTest, OtherControlMessagesKeepTheSession) {
  // "RESTARTED" only begins like the exit notification, so matching by prefix alone would end the
  // session here.
  script_.afterPush = {"INFO,hello", "RESTARTED"};
  Run(Pki().server, Options(Pki().ca));
  ASSERT_TRUE(RecvWithin(*svc_.KeyUp)) << "no key slot";
  // Also the synchronisation point: messages are handled in order, so once the last one is logged
  // neither has asked for a shutdown.
  EXPECT_TRUE(WaitLogged(*s_->logger, "info", "tlssession: worker: control message RESTARTED"));
  EXPECT_FALSE(s_->workers->ShouldShutdown().Fired());
  EXPECT_FALSE(s_->session->EndReason());
}

TEST_F(TLSSessionTest, RefusedCredentialsFailTheSession) {
  script_.pushAnswer = "AUTH_FAILED";
  Run(Pki().server, Options(Pki().ca));
  auto failure = RecvWithin(s_->session->Failure());
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Is(ErrBadAuth));
  EXPECT_EQ(failure->Text(), "server says: bad auth");
  EXPECT_TRUE(s_->workers->ShouldShutdown().Wait(5s));
}

// A file without "cipher": the server's pushed cipher and compression reach
// the tunnel information; a cipher we did not offer ends the attempt at once.
TEST_F(TLSSessionTest, PushedCipherAndCompressionAreNegotiated) {
  // The pushed cipher is the last of the three offered, so ignoring the push and keeping the first
  // would show.
  script_.pushAnswer += ",cipher CHACHA20-POLY1305,compress lz4-v2";
  auto options = Options(Pki().ca);
  options.Cipher.clear();
  Run(Pki().server, options);
  ASSERT_TRUE(RecvWithin(*svc_.KeyUp));
  auto info = s_->session->TunnelInfo();
  EXPECT_EQ(info.Cipher, "CHACHA20-POLY1305");
  EXPECT_EQ(info.Compress, "lz4-v2");
  std::lock_guard lock(script_.mu);
  // The message is binary. Building the string from iterators keeps its zero bytes, so the search
  // can go past them.
  const std::string sent(script_.clientKeyMessage.begin(), script_.clientKeyMessage.end());
  EXPECT_NE(sent.find("IV_CIPHERS=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"), std::string::npos);
}

TEST_F(TLSSessionTest, CipherNotOfferedFailsTheSession) {
  script_.pushAnswer += ",cipher AES-128-CBC";
  auto options = Options(Pki().ca);
  options.Cipher.clear();
  Run(Pki().server, options);
  auto failure = RecvWithin(s_->session->Failure());
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Is(config::ErrNegotiation)) << failure->Text();
  // Negotiating the cipher precedes the handover, and the worker stops after reporting the
  // failure, so no slot can still be on its way.
  EXPECT_FALSE(svc_.KeyUp->TryRecv());
}

TEST_F(TLSSessionTest, MissingCAFailsTheSession) {
  auto options = Options(Pki().ca);
  // Certificates are loaded before a connection is made, so this fails without any handshake.
  options.CA.clear();
  Run(Pki().server, options);
  auto failure = RecvWithin(s_->session->Failure());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Text(), "bad ca conf: cannot parse ca cert");
}

TEST_F(TLSSessionTest, CertificateRefusedByTheConfigurationFailsAtOnce) {
  auto options = Options(Pki().ca);
  // The chain itself verifies here; only the name differs, which separates this refusal from an
  // unknown issuer.
  options.VerifyX509Name = "vpn.example.net";
  options.VerifyX509Type = "name";
  Run(Pki().server, options);
  auto failure = RecvWithin(s_->session->Failure());
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Is(ErrCertRefused));
  EXPECT_EQ(failure->Text(),
            "handshake failure: server certificate refused: CN=server does not match "
            "verify-x509-name vpn.example.net");
}

TEST_F(TLSSessionTest, ServerOfAnotherCAIsOnlyLogged) {
  Run(Pki().otherServer, Options(Pki().ca));
  WaitLogged(*s_->logger, "warn", kOtherCAWarning);
  EXPECT_TRUE(s_->logger->Has("warn", kOtherCAWarning));
  // An unknown issuer is not among the errors that end the attempt: the worker logs it and waits
  // for another reset.
  EXPECT_FALSE(s_->session->Failure().TryRecv());
  EXPECT_FALSE(svc_.KeyUp->TryRecv());
  EXPECT_LT(s_->session->NegotiationState(), model::S_SENT_KEY);
}

// Over TCP the server hangs up as soon as our alert arrives, so the shutdown
// starts while the failed handshake is still on its way out: the reason must
// still be told.
TEST_F(TLSSessionTest, RefusedServerIsLoggedWhenTheShutdownRacesTheAlert) {
  // Only the ClientHello reaches the server; the next write (the alert) waits.
  auto down = std::make_shared<ByteQueue>(0);
  Run(Pki().otherServer, Options(Pki().ca), down);
  auto hello = RecvWithin(*down);
  ASSERT_TRUE(hello) << "no ClientHello";
  // Forwarded by hand, so the server answers with its certificate. The client refuses it and then
  // blocks writing the alert, because nobody receives from the queue again.
  server_->down()->Send(std::move(*hello));

  auto writes = [this] {
    int n = 0;
    for (const auto& l : s_->logger->Lines())
      n += l.msg.rfind("[tlsbio] requested to write", 0) == 0;
    return n;
  };
  // Waits up to 500 times 10 ms, about five seconds, for the second write: the ClientHello was the
  // first, the alert is the next.
  for (int i = 0; i < 500 && writes() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writes(), 2) << "the client never answered the server's flight";
  // The handshake is still stuck in its write, so the worker sees the shutdown first and must
  // fetch the failure from the result queue after joining the task.
  s_->workers->StartShutdown();
  WaitLogged(*s_->logger, "warn", kOtherCAWarning);
  EXPECT_TRUE(s_->logger->Has("warn", kOtherCAWarning));
}

TEST(MessageReader, RecordsAreJoinedAndStopAtTheLimit) {
  // A Handshaker that hands out scripted pieces.
  struct Pieces final : Handshaker {
    std::vector<std::vector<uint8_t>> pieces;
    Error Close() override { return {}; }
    Error Handshake() override { return {}; }
    Result<size_t> Read(std::span<uint8_t> p) override {
      if (pieces.empty()) return model::ErrNetClosed;
      auto piece = pieces.front();
      pieces.erase(pieces.begin());
      size_t n = std::min(p.size(), piece.size());
      std::copy_n(piece.begin(), n, p.begin());
      return n;
    }
    Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
    model::Addr LocalAddr() const override { return {}; }
    model::Addr RemoteAddr() const override { return {}; }
    void SetReadDeadline(model::Deadline) override {}
    int Version() const override { return 0x0304; }
  };
  auto km = ServerScript::KeyMessage();
  Pieces p;
  // The cuts hit awkward places: 3 is inside the leading zeros, and 70 falls between the two
  // length bytes of the options string, which starts at 69.
  p.pieces = {{km.begin(), km.begin() + 3},
              {km.begin() + 3, km.begin() + 70},
              {km.begin() + 70, km.end()},
              Bytes(std::string("PUSH_")),
              Bytes(std::string("REPLY,ping 10") + '\0')};
  MessageReader r(p);
  auto key = r.ReadKeyMessage();
  ASSERT_TRUE(key.Ok()) << key.Err().Text();
  EXPECT_EQ(*key, km);
  auto text = r.ReadTextMessage(1s, [] { return Error(); });
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text, Bytes(std::string("PUSH_REPLY,ping 10") + '\0'));

  Pieces endless;
  // None of the pieces holds a zero. Eight of them fill the buffer to 8 * 16384 = 131072, the
  // limit, so the reader gives up before taking the ninth.
  for (int i = 0; i < 20; ++i) endless.pieces.push_back(std::vector<uint8_t>(16384, 'x'));
  MessageReader r2(endless);
  auto tooLong = r2.ReadTextMessage(1s, [] { return Error(); });
  ASSERT_FALSE(tooLong.Ok());
  EXPECT_TRUE(tooLong.Err().Is(ErrBadControlMessage)) << tooLong.Err().Text();
}

TEST(MessageReader, TrickleOfPartialRecordsDoesNotPostponeTheResend) {
  // A server that keeps sending bytes that never finish a message.
  struct Trickle final : Handshaker {
    model::Deadline deadline;
    // Bounds the test: 300 reads of at least 2 ms last well beyond the 20 ms timeout, and then the
    // stream closes instead of trickling on forever.
    int left = 300;
    Error Close() override { return {}; }
    Error Handshake() override { return {}; }
    Result<size_t> Read(std::span<uint8_t> p) override {
      if (left-- <= 0) return model::ErrNetClosed;
      std::this_thread::sleep_for(2ms);
      // Reports a timeout only against the last deadline set, so a reader that moved it with every
      // byte would never see one.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return model::ErrNetTimeout;
      p[0] = 'x';
      return size_t{1};
    }
    Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
    model::Addr LocalAddr() const override { return {}; }
    model::Addr RemoteAddr() const override { return {}; }
    void SetReadDeadline(model::Deadline t) override { deadline = t; }
    int Version() const override { return 0x0304; }
  };
  Trickle t;
  MessageReader r(t);
  // An error from the callback ends the read, so the first resend stops the loop and can be told
  // from a closed stream.
  const Error stop = Error::NewError("asked again");
  int resends = 0;
  auto got = r.ReadTextMessage(20ms, [&] {
    resends++;
    return stop;
  });
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(stop)) << got.Err().Text();
  EXPECT_EQ(resends, 1);
}

}  // namespace
}  // namespace engine::tlssession
