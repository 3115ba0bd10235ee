// Observes the handshake: state changes and packets in and out.
#pragma once

#include <chrono>

#include "core/engine/model/packet.h"
#include "core/engine/model/state.h"

namespace engine::model {

class HandshakeTracer {
 public:
  virtual ~HandshakeTracer() = default;

  // The tracer's notion of now; the engine's layers never call it.
  virtual std::chrono::system_clock::time_point TimeNow() = 0;
  virtual void OnStateChange(NegotiationState state) = 0;
  virtual void OnIncomingPacket(const Packet& packet, NegotiationState state) = 0;
  // retries: hard-reset count for resets, retransmissions for control packets.
  virtual void OnOutgoingPacket(const Packet& packet, NegotiationState state, int retries) = 0;
  virtual void OnDroppedPacket(Direction direction, NegotiationState state,
                               const Packet& packet) = 0;
};

// Records nothing; the tracer used when the configuration gives none.
class DummyTracer final : public HandshakeTracer {
 public:
  std::chrono::system_clock::time_point TimeNow() override {
    return std::chrono::system_clock::now();
  }
  void OnStateChange(NegotiationState) override {}
  void OnIncomingPacket(const Packet&, NegotiationState) override {}
  void OnOutgoingPacket(const Packet&, NegotiationState, int) override {}
  void OnDroppedPacket(Direction, NegotiationState, const Packet&) override {}
};

}  // namespace engine::model
