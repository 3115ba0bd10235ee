#include "core/engine/tun/tun.h"

#include <algorithm>
#include <cstring>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/session/session.h"
#include "core/engine/tun/starter.h"
#include "core/engine/workers/workers.h"

namespace engine::tun {

const Error ErrHandshake = Error::NewError("openvpn handshake error");
const Error ErrNoAnswer = Error::NewError("no answer from the server");
const Error ErrConnectionEnded =
    Error::NewError("the connection ended before the handshake completed");

TUN::TUN(std::shared_ptr<networkio::RoamingConn> c, const config::Config& cfg,
         std::shared_ptr<session::Manager> sm)
    : conn(std::move(c)),
      logger(cfg.LoggerPtr()),
      network(conn->LocalAddr().Network()),
      session(std::move(sm)),
      tunDown(std::make_shared<PacketQueue>(kDataPathQueueCapacity)),
      tunUp(std::make_shared<PacketQueue>(kDataPathQueueCapacity)),
      whenDoneFn([] {}),
      cfg_(cfg) {}

TUN::~TUN() { Close(); }

const runtimex::Signal& TUN::Done() const {
  return workers_ ? workers_->ShouldShutdown() : neverDone_;
}

Result<size_t> TUN::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (readOffset_ < readBuffer.size()) {
      size_t n = std::min(buf.size(), readBuffer.size() - readOffset_);
      std::memcpy(buf.data(), readBuffer.data() + readOffset_, n);
      readOffset_ += n;
      return n;
    }
    std::optional<std::vector<uint8_t>> packet;
    // Packets already handed over win over a shutdown that follows them.
    int which = runtimex::Select(
        {runtimex::SignalCase(hangup), tunUp->RecvCase(&packet), runtimex::SignalCase(Done())});
    if (which == 0) return model::ErrNetClosed;
    if (which == 2 || !packet) return endedError(bytesx::ErrEOF);
    readBuffer = std::move(*packet);
    readOffset_ = 0;
  }
}

Result<size_t> TUN::Write(std::vector<uint8_t> packet) {
  if (hangup.Fired() || Done().Fired()) return endedError(model::ErrNetClosed);
  size_t n = packet.size();
  // Close fires hangup and then the workers' shutdown, so watching the
  // shutdown covers both.
  if (!tunDown->Send(std::move(packet), &Done())) return endedError(model::ErrNetClosed);
  return n;
}

Error TUN::endedError(const Error& otherwise) const {
  if (hangup.Fired()) return model::ErrNetClosed;
  Error reason = session->EndReason();
  return reason ? reason : otherwise;
}

Result<size_t> TUN::ReadBatch(std::vector<std::vector<uint8_t>>& out, size_t max) {
  if (max == 0) return size_t{0};
  if (readOffset_ < readBuffer.size()) {
    // The rest of a packet a short Read left behind.
    out.emplace_back(readBuffer.begin() + static_cast<std::ptrdiff_t>(readOffset_),
                     readBuffer.end());
    readBuffer.clear();
    readOffset_ = 0;
    return size_t{1};
  }
  std::optional<std::vector<uint8_t>> packet;
  int which = runtimex::Select(
      {runtimex::SignalCase(hangup), tunUp->RecvCase(&packet), runtimex::SignalCase(Done())});
  if (which == 0) return model::ErrNetClosed;
  if (which == 2 || !packet) return endedError(bytesx::ErrEOF);
  out.push_back(std::move(*packet));
  size_t n = 1;
  while (n < max) {
    auto more = tunUp->TryRecv();
    if (!more) break;
    out.push_back(std::move(*more));
    n++;
  }
  return n;
}

Result<size_t> TUN::WriteBatch(std::vector<std::vector<uint8_t>>& packets) {
  if (hangup.Fired() || Done().Fired()) return endedError(model::ErrNetClosed);
  if (auto send = session->Outbound(); send && (*send)(packets)) return packets.size();
  size_t n = 0;
  for (auto& p : packets) {
    auto w = Write(std::move(p));
    if (!w.Ok()) return w.Err();
    n++;
  }
  return n;
}

void TUN::SetInboundReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> receiver) {
  session->SetInboundReceiver(
      receiver ? std::make_shared<const session::InboundReceiver>(std::move(receiver)) : nullptr);
}

TunBioAddr TUN::LocalAddr() const { return TunBioAddr(network, session->TunnelInfo().IP); }

model::TunnelInfo TUN::TunnelInfo() const { return session->TunnelInfo(); }

Error TUN::Close() {
  std::call_once(closeOnce, [this] {
    hangup.Fire();
    if (conn) conn->Close();
    whenDoneFn();
    // The receiver may hold what holds this TUN.
    session->SetInboundReceiver(nullptr);
    session->SetOutboundSender(nullptr);
  });
  return Error();
}

Result<TUN::Roamed> TUN::Roam(model::Dialer& dialer) {
  const model::Addr server = conn->RemoteAddr();
  const model::Addr before = conn->LocalAddr();
  // A UDP socket towards the server also shows, without a packet sent,
  // whether and from which address the system reaches it now.
  Result<std::shared_ptr<model::NetConn>> sock = Error::NewError("not dialled");
  {
    auto [ctx, cancel] =
        runtimex::Context::WithTimeout(runtimex::Context::Background(), std::chrono::seconds(5));
    sock = dialer.DialContext(ctx, "udp", server.String());
    cancel();
  }
  if (!sock.Ok()) return sock.Err();
  const model::Addr after = (*sock)->LocalAddr();
  std::string hostBefore, hostAfter, port;
  model::SplitHostPort(before.String(), &hostBefore, &port);
  model::SplitHostPort(after.String(), &hostAfter, &port);
  if (hostBefore == hostAfter) {
    (void)(*sock)->Close();
    return Roamed::kSameAddress;
  }
  if (network.starts_with("udp")) {
    logger->Infof("network change: the session goes on from %s (was %s)", after.String().c_str(),
                  before.String().c_str());
    conn->Replace(networkio::NewFramingConn(std::move(*sock)));
    session->RequestProbe("after a network change");
    return Roamed::kMoved;
  }
  (void)(*sock)->Close();
  const Error reason = session::ErrNetworkChanged.WithDetail("the server is reached from " +
                                                             hostAfter + " now, not " + hostBefore);
  logger->Infof("%s", reason.Text().c_str());
  session->SetEndReason(reason);
  if (workers_) workers_->StartShutdown();
  return Roamed::kEnded;
}

void TUN::Probe(std::string why) { session->RequestProbe(std::move(why)); }

Result<std::shared_ptr<TUN>> TunStarter::Start(
    const runtimex::Context& ctx, std::shared_ptr<networkio::FramingConn> conn,
    const config::Config& cfg, const WiringFn& wiring, runtimex::Clock::duration handshakeTimeout,
    std::optional<runtimex::Clock::duration> answerTimeout) {
  auto sm = session::NewManager(cfg);
  if (!sm.Ok()) {
    // The TUN would have owned the connection; nobody else will close it.
    conn->Close();
    return sm.Err();
  }
  std::shared_ptr<TUN> t(
      new TUN(std::make_shared<networkio::RoamingConn>(std::move(conn)), cfg, *sm));
  t->workers_ = std::make_unique<workers::Manager>(t->cfg_.Logger());
  wiring(t->cfg_, *t->workers_, t->conn, t->session, t->tunDown, t->tunUp);
  workers::Manager* mgr = t->workers_.get();
  t->whenDoneFn = [mgr] {
    mgr->StartShutdown();
    mgr->WaitWorkersShutdown();
  };

  std::optional<bool> ready;
  std::optional<Error> failure;
  const auto handshakeAt = runtimex::Clock::now() + handshakeTimeout;
  std::optional<runtimex::Clock::time_point> answerAt;
  if (answerTimeout) answerAt = runtimex::Clock::now() + *answerTimeout;
  int which;
  for (;;) {
    // The workers shut down on their own when the server closes the
    // connection: no point waiting for the time-out then.
    which = runtimex::Select(
        {t->session->Ready().RecvCase(&ready), t->session->Failure().RecvCase(&failure),
         runtimex::SignalCase(ctx.Done()), runtimex::SignalCase(t->Done())},
        answerAt ? std::min(*answerAt, handshakeAt) : handshakeAt);
    if (which != -1 || !answerAt || runtimex::Clock::now() >= handshakeAt) break;
    if (t->session->NegotiationState() < model::S_START) {
      which = -2;  // the server did not answer in time
      break;
    }
    answerAt.reset();  // it answered: the handshake has the rest of its time
  }
  if (which == 0 && ready) return t;
  if (which == 3) {
    // A server that hangs up on our alert ends the workers while the TLS
    // layer is still reporting why it refused: once they are done, that
    // reason wins over the connection's end.
    t->Close();
    if (auto reason = t->session->Failure().TryRecv()) {
      which = 1;
      failure = std::move(reason);
    }
  }
  const bool silent = t->session->NegotiationState() < model::S_START;
  Error err;
  if (which == 1 && failure) {
    // Carried, not only quoted: the supervisor recognises "bad auth" by identity.
    err = Error::Carrying(ErrHandshake.Text() + ": " + failure->Text(), {ErrHandshake, *failure});
  } else if (which == 2) {
    err = Error::Carrying(ErrHandshake.Text() + ": " + ctx.Err().Text(), {ErrHandshake, ctx.Err()});
  } else if (which == -1) {
    err = ErrHandshake.WithDetail("tls timeout");
  } else if (which == -2) {
    err = Error::Carrying(ErrHandshake.Text() + ": " + ErrNoAnswer.Text(),
                          {ErrHandshake, ErrNoAnswer});
  } else {
    err = Error::Carrying(ErrHandshake.Text() + ": " + ErrConnectionEnded.Text(),
                          {ErrHandshake, ErrConnectionEnded});
  }
  // A server with tls-auth or tls-crypt stays silent to a client whose key
  // is not its own: say so rather than only that time ran out.
  const auto& o = t->cfg_.OpenVPNOptions();
  if (which != 1 && silent && (!o.TLSAuthKey.empty() || !o.TLSCryptKey.empty())) {
    const std::string key =
        o.TLSCryptKey.empty() ? "tls-auth key or key direction" : "tls-crypt key";
    err = err.WithDetail((which == -2 ? "its " : "no answer from the server; its ") + key +
                         " may differ from ours");
  }
  t->logger->Warn(err.Text());
  t->Close();
  return err;
}

Result<std::shared_ptr<TUN>> StartTUN(const runtimex::Context& ctx,
                                      std::shared_ptr<networkio::FramingConn> conn,
                                      const config::Config& cfg) {
  return TunStarter::Start(ctx, std::move(conn), cfg, startWorkers, kHandshakeTimeout);
}

Result<std::shared_ptr<TUN>> StartTUN(const runtimex::Context& ctx,
                                      std::shared_ptr<networkio::FramingConn> conn,
                                      const config::Config& cfg,
                                      runtimex::Clock::duration answerTimeout) {
  return TunStarter::Start(ctx, std::move(conn), cfg, startWorkers, kHandshakeTimeout,
                           answerTimeout);
}

}  // namespace engine::tun
