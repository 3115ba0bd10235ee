#include "core/engine/tunnel/tunnel.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/engine/networkio/networkio.h"

namespace engine::tunnel {
namespace {

bool isAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// What the dialer is asked for, in turn. A host name of either family is
// tried over IPv4 first, as it always was, and over IPv6 when that cannot be
// dialled (no A record, no IPv4 route: an IPv6-only network).
std::vector<std::string> networksFor(const config::Remote& r) {
  if (!r.Family.empty() || isAddress(r.IPAddr)) return {r.Network()};
  return {r.Protocol + "4", r.Protocol + "6"};
}

Result<std::shared_ptr<networkio::FramingConn>> dial(const runtimex::Context& ctx,
                                                     networkio::Dialer& d,
                                                     const config::Remote& remote) {
  Error first;
  for (const std::string& network : networksFor(remote)) {
    auto conn = d.DialContext(ctx, network, remote.Endpoint);
    if (conn.Ok()) return conn;
    if (!first) {
      first = conn.Err();
    } else {
      first = Error::Carrying(first.Text() + "; " + conn.Err().Text(), {first, conn.Err()});
    }
    if (ctx.Done().Fired()) break;
  }
  return first;
}

}  // namespace

Result<std::shared_ptr<tun::TUN>> Start(const runtimex::Context& ctx, model::Dialer& dialer,
                                        const config::Config& cfg) {
  networkio::Dialer d(cfg.Logger(), dialer);
  const std::vector<config::Remote> remotes = cfg.Remotes();
  const auto poll = std::chrono::seconds(cfg.OpenVPNOptions().ServerPollTimeout);
  Error last;
  for (size_t i = 0; i < remotes.size(); ++i) {
    const config::Remote& remote = remotes[i];
    // While other servers are left, one that does not answer within the
    // poll time-out gives way to the next.
    const bool more = i + 1 < remotes.size();
    if (remotes.size() > 1) {
      cfg.Logger().Infof("server %zu of %zu: %s over %s", i + 1, remotes.size(),
                         remote.Endpoint.c_str(), remote.Network().c_str());
    }
    Result<std::shared_ptr<networkio::FramingConn>> conn = Error::NewError("not dialled");
    {
      auto [dialCtx, cancel] =
          more ? runtimex::Context::WithTimeout(ctx, poll) : runtimex::Context::WithCancel(ctx);
      conn = dial(dialCtx, d, remote);
      cancel();
    }
    if (!conn.Ok()) {
      // The platform log, whatever the session's logger does.
      static std::shared_ptr<model::Logger> platform = config::NewDefaultLogger();
      platform->Warnf("dialer.DialContext %s", conn.Err().Text().c_str());
      last = conn.Err();
      if (more && !ctx.Done().Fired()) continue;
      return last;
    }
    auto t = more ? tun::StartTUN(ctx, *conn, cfg, poll) : tun::StartTUN(ctx, *conn, cfg);
    if (t.Ok()) return t;
    last = t.Err();
    const bool tryNext = last.Is(tun::ErrNoAnswer) || last.Is(tun::ErrConnectionEnded);
    if (!more || !tryNext || ctx.Done().Fired()) return last;
  }
  return last;
}

}  // namespace engine::tunnel
