#include "core/engine/tun/tun.h"

#include <algorithm>
#include <cstring>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/session/session.h"
#include "core/engine/tun/starter.h"
#include "core/engine/workers/workers.h"

namespace engine::tun {

const Error ErrHandshake = Error::NewError("openvpn handshake error");

TUN::TUN(std::shared_ptr<networkio::FramingConn> c, const config::Config& cfg,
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
    if (readOffset < readBuffer.size()) {
      size_t n = std::min(buf.size(), readBuffer.size() - readOffset);
      std::memcpy(buf.data(), readBuffer.data() + readOffset, n);
      readOffset += n;
      return n;
    }
    std::optional<std::vector<uint8_t>> packet;
    // Packets already handed over win over a shutdown that follows them.
    int which = runtimex::Select({runtimex::SignalCase(hangup), tunUp->RecvCase(&packet),
                                  runtimex::SignalCase(Done())});
    if (which == 0) return model::ErrNetClosed;
    if (which == 2 || !packet) return hangup.Fired() ? model::ErrNetClosed : bytesx::ErrEOF;
    readBuffer = std::move(*packet);
    readOffset = 0;
  }
}

Result<size_t> TUN::Write(std::vector<uint8_t> packet) {
  if (hangup.Fired() || Done().Fired()) return model::ErrNetClosed;
  size_t n = packet.size();
  // Close fires hangup and then the workers' shutdown, so watching the
  // shutdown covers both.
  if (!tunDown->Send(std::move(packet), &Done())) return model::ErrNetClosed;
  return n;
}

Result<size_t> TUN::ReadBatch(std::vector<std::vector<uint8_t>>& out, size_t max) {
  if (max == 0) return size_t{0};
  if (readOffset < readBuffer.size()) {
    // The rest of a packet a short Read left behind.
    out.emplace_back(readBuffer.begin() + static_cast<std::ptrdiff_t>(readOffset), readBuffer.end());
    readBuffer.clear();
    readOffset = 0;
    return size_t{1};
  }
  std::optional<std::vector<uint8_t>> packet;
  int which = runtimex::Select({runtimex::SignalCase(hangup), tunUp->RecvCase(&packet),
                                runtimex::SignalCase(Done())});
  if (which == 0) return model::ErrNetClosed;
  if (which == 2 || !packet) return hangup.Fired() ? model::ErrNetClosed : bytesx::ErrEOF;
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
  size_t n = 0;
  for (auto& p : packets) {
    auto w = Write(std::move(p));
    if (!w.Ok()) return w.Err();
    n++;
  }
  return n;
}

tunBioAddr TUN::LocalAddr() const { return tunBioAddr(network, session->TunnelInfo().IP); }

model::TunnelInfo TUN::TunnelInfo() const { return session->TunnelInfo(); }

Error TUN::Close() {
  std::call_once(closeOnce, [this] {
    hangup.Fire();
    if (conn) conn->Close();
    whenDoneFn();
  });
  return Error();
}

Result<std::shared_ptr<TUN>> tunStarter::Start(const runtimex::Context& ctx,
                                               std::shared_ptr<networkio::FramingConn> conn,
                                               const config::Config& cfg, const WiringFn& wiring,
                                               runtimex::Clock::duration handshakeTimeout) {
  auto sm = session::NewManager(cfg);
  if (!sm.Ok()) {
    // The TUN would have owned the connection; nobody else will close it.
    conn->Close();
    return sm.Err();
  }
  std::shared_ptr<TUN> t(new TUN(std::move(conn), cfg, *sm));
  t->workers_ = std::make_unique<workers::Manager>(t->cfg_.Logger());
  wiring(t->cfg_, *t->workers_, t->conn, t->session, t->tunDown, t->tunUp);
  workers::Manager* mgr = t->workers_.get();
  t->whenDoneFn = [mgr] {
    mgr->StartShutdown();
    mgr->WaitWorkersShutdown();
  };

  std::optional<bool> ready;
  std::optional<Error> failure;
  int which = runtimex::Select({t->session->Ready().RecvCase(&ready),
                                t->session->Failure().RecvCase(&failure),
                                runtimex::SignalCase(ctx.Done())},
                               runtimex::Clock::now() + handshakeTimeout);
  if (which == 0 && ready) return t;
  Error err;
  if (which == 1 && failure) {
    err = ErrHandshake.WithDetail(failure->Text());
  } else if (which == 2) {
    err = Error::Carrying(ErrHandshake.Text() + ": " + ctx.Err().Text(), {ErrHandshake, ctx.Err()});
  } else if (which == -1) {
    err = ErrHandshake.WithDetail("tls timeout");
  } else {
    err = ErrHandshake.WithDetail("session ended");
  }
  t->logger->Warn(err.Text());
  t->Close();
  return err;
}

Result<std::shared_ptr<TUN>> StartTUN(const runtimex::Context& ctx,
                                      std::shared_ptr<networkio::FramingConn> conn,
                                      const config::Config& cfg) {
  return tunStarter::Start(ctx, std::move(conn), cfg, startWorkers, kHandshakeTimeout);
}

}  // namespace engine::tun
