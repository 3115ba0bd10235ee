// A session with a capturing logger and a recording tracer, for the tests of
// the handshake layers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/config/config.h"
#include "core/engine/model/capture_logger.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/workers/workers.h"

namespace engine::enginetest {

// Records copies of the packets the workers report. Workers call in from their own threads while
// the test reads, so the lists are touched only under mu_, and the getters return copies taken
// under the lock.
class RecordingTracer final : public model::HandshakeTracer {
 public:
  struct Out {
    model::Packet packet;
    // The count the caller passes in; the muxer's first hard reset arrives here as 1.
    int retries;
  };
  // A fixed time, the clock's epoch, keeps traces independent of the wall clock.
  std::chrono::system_clock::time_point TimeNow() override { return {}; }
  void OnStateChange(model::NegotiationState) override {}
  void OnIncomingPacket(const model::Packet& p, model::NegotiationState) override {
    std::lock_guard lock(mu_);
    incoming_.push_back(p);
  }
  void OnOutgoingPacket(const model::Packet& p, model::NegotiationState, int retries) override {
    std::lock_guard lock(mu_);
    outgoing_.push_back({p, retries});
  }
  void OnDroppedPacket(model::Direction, model::NegotiationState, const model::Packet& p) override {
    std::lock_guard lock(mu_);
    dropped_.push_back(p);
  }
  std::vector<Out> Outgoing() const {
    std::lock_guard lock(mu_);
    return outgoing_;
  }
  std::vector<model::Packet> Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<model::Packet> incoming_;
  std::vector<Out> outgoing_;
  std::vector<model::Packet> dropped_;
};

// One session's shared objects; Stop() shuts the workers down and waits.
struct TestSession {
  std::shared_ptr<model::CaptureLogger> logger = std::make_shared<model::CaptureLogger>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  std::unique_ptr<config::Config> cfg;
  std::shared_ptr<session::Manager> session;
  std::unique_ptr<workers::Manager> workers;

  // Built in order of need: the configuration carries logger and tracer, the session is made from
  // it, and the workers' manager gets the same logger.
  explicit TestSession(config::OpenVPNOptions options = {}) {
    auto c = config::NewConfig({config::WithLogger(logger), config::WithHandshakeTracer(tracer),
                                config::WithOpenVPNOptions(options)});
    EXPECT_TRUE(c.Ok());
    cfg = std::make_unique<config::Config>(*c);
    auto m = session::NewManager(*cfg);
    EXPECT_TRUE(m.Ok());
    session = *m;
    workers = std::make_unique<workers::Manager>(*logger);
  }
  // Workers hold references to the logger, the tracer and the manager, so they must have ended
  // before the members are destroyed.
  ~TestSession() { Stop(); }
  void Stop() {
    if (!workers) return;
    workers->StartShutdown();
    workers->WaitWorkersShutdown();
    // Makes a second Stop a no-op, so a test may call it before the destructor does.
    workers.reset();
  }
};

// Receives with a bound so a broken worker fails the test instead of hanging.
template <typename T>
std::optional<T> RecvWithin(runtimex::Chan<T>& ch,
                            std::chrono::milliseconds d = std::chrono::seconds(5)) {
  std::optional<T> out;
  // Negative means the deadline passed. On a closed queue Select returns the case and out stays
  // empty, so both give nullopt.
  if (runtimex::Select({ch.RecvCase(&out)}, runtimex::Clock::now() + d) < 0) return std::nullopt;
  return out;
}

// Waits (boundedly) until a line at `level` starting with `prefix` is logged.
inline bool WaitLogged(const model::CaptureLogger& log, std::string_view level,
                       std::string_view prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The log is looked at once even with a limit of zero.
  do {
    for (const auto& l : log.Lines()) {
      // rfind from position 0 matches only at the start, which makes it a prefix test.
      if (l.level == level && l.msg.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// local is the ID of the sender: for a packet from the server it is the server's, and remote is
// then ours.
inline model::Packet ControlPacket(model::Opcode op, model::PacketID id,
                                   const model::SessionID& local,
                                   std::vector<model::PacketID> acks = {},
                                   model::SessionID remote = {},
                                   std::vector<uint8_t> payload = {}) {
  model::Packet p = model::NewPacket(op, 0, std::move(payload));
  p.ID = id;
  p.LocalSessionID = local;
  p.ACKs = std::move(acks);
  p.RemoteSessionID = remote;
  return p;
}

// The plain serialised form, before any tls-crypt wrapping; tests compare the muxer's output with
// it.
inline std::vector<uint8_t> Wire(const model::Packet& p) {
  auto b = p.Bytes();
  EXPECT_TRUE(b.Ok());
  return *b;
}

}  // namespace engine::enginetest
