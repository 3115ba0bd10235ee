// The TLS session layer: once the reset exchange is done, runs TLS over the
// control channel, the key-method-2 exchange with the credentials and the
// push request, and hands the completed key slot to the data channel. It
// then reads the server's control messages on that TLS session until the
// next negotiation: the server's "RESTART" ends the session
// (session::ErrServerExit).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/tlssession/messages.h"
#include "core/engine/tlssession/tls.h"
#include "core/engine/workers/workers.h"

namespace engine::tlssession {

// "worker is shutting down".
using workers::ErrShuttingDown;

using NotificationQueue = runtimex::Chan<model::Notification>;
using KeyQueue = runtimex::Chan<std::shared_ptr<session::DataChannelKey>>;

// Largest key-method-2 message or push reply we wait for.
inline constexpr size_t kMaxControlMessage = 131072;
// The push request is sent again when the server stays silent this long.
inline constexpr std::chrono::seconds kPushRequestInterval{3};

// The tlssession layer of one session; the tunnel wiring fills the queues.
struct Service {
  // Receive sides.
  std::shared_ptr<NotificationQueue> NotifyTLS;
  std::shared_ptr<ByteQueue> TLSRecordUp;  // TLS bytes from the control channel
  // Send sides.
  std::shared_ptr<ByteQueue> TLSRecordDown;  // TLS bytes to the control channel
  std::shared_ptr<KeyQueue> KeyUp;           // the completed key slot

  // Test seam.
  std::chrono::steady_clock::duration pushRequestInterval = kPushRequestInterval;

  // Starts the worker. The manager and the configuration's logger must
  // outlive it.
  void StartWorkers(const config::Config& cfg, workers::Manager& manager,
                    std::shared_ptr<session::Manager> sessionManager);
};

// Reads whole control messages from the TLS stream, whatever the records.
class MessageReader {
 public:
  explicit MessageReader(Handshaker& conn) : conn_(conn) {}
  // The server's key-method-2 message, read until complete.
  Result<std::vector<uint8_t>> ReadKeyMessage();
  // One text message up to its terminating zero. When `timeout` passes
  // first, `onTimeout` runs (to send a request again) and reading goes on.
  Result<std::vector<uint8_t>> ReadTextMessage(std::chrono::steady_clock::duration timeout,
                                               const std::function<Error()>& onTimeout);
  // One text message, however long the server takes.
  Result<std::vector<uint8_t>> ReadTextMessage();

 private:
  Error readMore();
  std::optional<std::vector<uint8_t>> takeTextMessage();
  Handshaker& conn_;
  std::vector<uint8_t> buf_;
};

}  // namespace engine::tlssession
