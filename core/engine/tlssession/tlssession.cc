#include "core/engine/tlssession/tlssession.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/engine/runtimex/runtimex.h"

namespace engine::tlssession {

namespace {

constexpr const char* kWorkerName = "tlssession: worker";

// Made on first use: ErrBadControlMessage lives in another file, whose
// globals may not be initialised yet while this file's are (they were not
// in the Windows build).
const Error& ErrMessageTooLong() {
  static const Error err =
      Error::Carrying(ErrBadControlMessage.Text() + ": message too long", {ErrBadControlMessage});
  return err;
}
// A newer reset arrived while a negotiation ran: that one is given up.
const Error ErrSuperseded = Error::NewError("negotiation superseded by a newer reset");

}  // namespace

// ---- MessageReader ------------------------------------------------------------------

Error MessageReader::readMore() {
  if (buf_.size() >= kMaxControlMessage) return ErrMessageTooLong();
  std::vector<uint8_t> chunk(16384);
  auto n = conn_.Read(chunk);
  if (!n.Ok()) return n.Err();
  buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  return {};
}

Result<std::vector<uint8_t>> MessageReader::ReadKeyMessage() {
  // A message can span several TLS records: read until its options string
  // is complete.
  while (buf_.size() < serverControlMessageNeeds(buf_)) {
    if (buf_.size() >= 5 && (buf_[0] | buf_[1] | buf_[2] | buf_[3]) != 0)
      break;  // fails to parse anyway
    if (Error err = readMore()) return err;
  }
  std::vector<uint8_t> msg;
  msg.swap(buf_);
  // What follows the options string (the server's empty user name and
  // password) belongs to this message too.
  return msg;
}

std::optional<std::vector<uint8_t>> MessageReader::takeTextMessage() {
  // Leftovers of the key message (binary length fields) are not text.
  auto start = std::find_if(buf_.begin(), buf_.end(), [](uint8_t c) { return c >= 0x20; });
  buf_.erase(buf_.begin(), start);
  auto zero = std::find(buf_.begin(), buf_.end(), uint8_t{0});
  if (zero == buf_.end()) return std::nullopt;
  std::vector<uint8_t> msg(buf_.begin(), zero + 1);
  buf_.erase(buf_.begin(), zero + 1);
  return msg;
}

Result<std::vector<uint8_t>> MessageReader::ReadTextMessage() {
  for (;;) {
    if (auto msg = takeTextMessage()) return std::move(*msg);
    if (Error err = readMore()) return err;
  }
}

Result<std::vector<uint8_t>> MessageReader::ReadTextMessage(
    std::chrono::steady_clock::duration timeout, const std::function<Error()>& onTimeout) {
  // Fixed per attempt, not per read: records that never complete a message
  // must not keep postponing the re-send.
  auto resendAt = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto msg = takeTextMessage()) return std::move(*msg);
    Error err;
    if (std::chrono::steady_clock::now() < resendAt) {
      conn_.SetReadDeadline(resendAt);
      err = readMore();
      conn_.SetReadDeadline(std::nullopt);
    } else {
      err = model::ErrNetTimeout;
    }
    if (err.Is(model::ErrNetTimeout)) {
      if (Error again = onTimeout()) return again;
      resendAt = std::chrono::steady_clock::now() + timeout;
      continue;
    }
    if (err) return err;
  }
}

// ---- the worker -----------------------------------------------------------------------

namespace {

// One TLS session on the control channel. Its task runs the handshake and
// the key exchange, then reads the server's control messages until the
// session is closed: a renegotiation replaces it, or the tunnel ends.
struct Negotiation {
  Negotiation(std::shared_ptr<ByteQueue> down, std::shared_ptr<ByteQueue> up, model::Logger& logger)
      : conn(std::move(down), std::move(up), logger) {}
  ~Negotiation() {
    conn.Close();  // wakes the task wherever it waits for the server
    if (task.joinable()) task.join();
  }
  Negotiation(const Negotiation&) = delete;
  Negotiation& operator=(const Negotiation&) = delete;

  TlsBio conn;
  // The handshake's outcome. It has room, so the task never waits once
  // nobody listens.
  std::shared_ptr<runtimex::Chan<Error>> result = std::make_shared<runtimex::Chan<Error>>(1);
  std::thread task;
};

// The name of a control message ("INFO" of "INFO,text"), fit for a log line.
std::string messageName(const std::vector<uint8_t>& msg) {
  std::string name;
  for (uint8_t c : msg) {
    if (c == ',' || c == 0 || name.size() >= 32) break;
    name += std::isalnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '?';
  }
  return name;
}

struct WorkersState {
  model::Logger& logger;
  std::shared_ptr<NotificationQueue> notifyTLS;
  config::OpenVPNOptions options;
  std::shared_ptr<ByteQueue> tlsRecordDown;
  std::shared_ptr<ByteQueue> tlsRecordUp;
  std::shared_ptr<KeyQueue> keyUp;
  std::shared_ptr<session::Manager> sessionManager;
  workers::Manager& workersManager;
  std::chrono::steady_clock::duration pushRequestInterval;
  // The TLS session that completed last; its task reads the control channel.
  std::unique_ptr<Negotiation> current;

  void worker();
  void waitForResets();
  Error tlsAuth();
  void runNegotiation(Negotiation& n, TlsConfig& cfg);
  Error doTLSAuth(TlsBio& conn, TlsConfig& cfg, std::unique_ptr<Handshaker>& tls,
                  std::unique_ptr<MessageReader>& reader);
  void readControlMessages(MessageReader& reader);
};

void WorkersState::worker() {
  workers::OnReturn done(workersManager, kWorkerName);
  logger.Debugf("%s: started", kWorkerName);
  waitForResets();
  current.reset();
}

void WorkersState::waitForResets() {
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<model::Notification> note;
    std::optional<std::vector<uint8_t>> stray;
    // While no TLS session reads the control channel, what arrives is read
    // and dropped, or it would back up into the muxer and stall the tunnel.
    int which = current
                    ? runtimex::Select({runtimex::SignalCase(shutdown), notifyTLS->RecvCase(&note)})
                    : runtimex::Select({runtimex::SignalCase(shutdown), notifyTLS->RecvCase(&note),
                                        tlsRecordUp->RecvCase(&stray)});
    if (which == 0) return;
    if (which == 2) {
      if (!stray) return;
      logger.Debugf("%s: dropping %zu bytes of control data", kWorkerName, stray->size());
      continue;
    }
    if (!note) return;
    if ((note->Flags & model::NotificationReset) == 0) continue;
    Error err = tlsAuth();
    while (err.Is(ErrSuperseded)) err = tlsAuth();
    if (!err) continue;
    // A server whose certificate the configuration refuses will not change
    // its mind: the attempt ends at once, saying why.
    if (err.Is(ErrBadCA) || err.Is(ErrBadAuth) || err.Is(ErrCertRefused) ||
        err.Is(config::ErrNegotiation)) {
      sessionManager->ReportFailure(err);
      return;
    }
    logger.Warnf("%s: %s", kWorkerName, err.Text().c_str());
  }
}

Error WorkersState::tlsAuth() {
  // A new negotiation ends the TLS session before it.
  current.reset();
  CertSource src{
      options.CAPath, options.CertPath, options.KeyPath, options.CA, options.Cert, options.Key, {}};
  src.policy.serverEKU = options.RemoteCertTLS == "server";
  src.policy.nsServer = options.NSCertType == "server";
  src.policy.name = options.VerifyX509Name;
  if (!options.VerifyX509Type.empty()) src.policy.nameType = options.VerifyX509Type;
  auto certs = newCertConfigFromOptions(src);
  if (!certs.Ok()) return certs.Err();
  auto cfg = initTLS(*certs);
  if (!cfg.Ok()) return cfg.Err();

  auto n = std::make_unique<Negotiation>(tlsRecordDown, tlsRecordUp, logger);
  std::shared_ptr<TlsConfig> tlsCfg = *cfg;
  n->task = std::thread([this, raw = n.get(), tlsCfg] { runNegotiation(*raw, *tlsCfg); });
  std::optional<Error> got;
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<model::Notification> note;
    int which = runtimex::Select(
        {runtimex::SignalCase(shutdown), n->result->RecvCase(&got), notifyTLS->RecvCase(&note)});
    // A new reset (a renegotiation that replaces a stuck one) wins over the
    // negotiation still running.
    if (which == 2 && note && (note->Flags & model::NotificationReset) == 0) continue;
    if (which == 1 && got && !*got) {
      current = std::move(n);  // goes on reading the server's control messages
      return {};
    }
    n->conn.Close();  // wakes the task if it still waits for the server
    n->task.join();
    if (which == 0) {
      // A server that hangs up on our alert starts the shutdown while the
      // failed handshake is still returning; its reason is kept.
      std::optional<Error> late = n->result->TryRecv();
      if (late && *late && !late->Is(model::ErrNetClosed)) return *late;
      return ErrShuttingDown;
    }
    if (which == 2) return note ? ErrSuperseded : ErrShuttingDown;
    return got.value_or(Error());
  }
}

void WorkersState::runNegotiation(Negotiation& n, TlsConfig& cfg) {
  logger.Debug("tlsession: doTLSAuth: started");
  std::unique_ptr<Handshaker> tls;
  std::unique_ptr<MessageReader> reader;
  Error err = doTLSAuth(n.conn, cfg, tls, reader);
  n.result->Send(err);
  logger.Debug("tlssession: doTLSAuth: done");
  if (err) return;
  readControlMessages(*reader);
  // Whatever ended the reading, the control channel stays drained until
  // this session is closed.
  std::vector<uint8_t> sink(16384);
  while (n.conn.Read(sink).Ok()) {
  }
}

void WorkersState::readControlMessages(MessageReader& reader) {
  for (;;) {
    auto msg = reader.ReadTextMessage();
    if (!msg.Ok()) {
      if (!msg.Err().Is(model::ErrNetClosed)) {
        logger.Warnf("%s: control channel: %s", kWorkerName, msg.Err().Text().c_str());
      }
      return;
    }
    if (auto restart = parseRestartMessage(*msg)) {
      // explicit-exit-notify: the server stops or restarts. Waiting for the
      // health check would leave the proxy dead for a minute.
      const Error reason =
          session::ErrServerExit.WithDetail(restart->nextServer ? "RESTART,[N]" : "RESTART");
      logger.Infof("%s: %s", kWorkerName, reason.Text().c_str());
      sessionManager->SetEndReason(reason);
      workersManager.StartShutdown();
      return;
    }
    // Only the name: the rest (a later push) may carry credentials.
    logger.Infof("%s: control message %s ignored", kWorkerName, messageName(*msg).c_str());
  }
}

Error WorkersState::doTLSAuth(TlsBio& conn, TlsConfig& cfg, std::unique_ptr<Handshaker>& tls,
                              std::unique_ptr<MessageReader>& reader) {
  // The slot of the negotiation this handshake belongs to; key ID 0 is the
  // session's first, any other a renegotiation.
  auto slot = sessionManager->ActiveKey();
  if (!slot.Ok()) return slot.Err();
  const uint8_t keyID = static_cast<uint8_t>((*slot)->Index());
  const bool renegotiation = keyID != 0;

  auto hs = tlsHandshake(conn, cfg);
  if (!hs.Ok()) return hs.Err();
  tls = std::move(*hs);
  Handshaker& h = *tls;

  auto local = (*slot)->Local();
  if (!local) return session::ErrDataChannelKey.WithDetail("missing local key");

  auto km = encodeClientControlMessageAsBytes(local->Bytes(), options.ServerOptionsString(),
                                              options.Username, sessionManager->Password(),
                                              PeerInfo(options));
  if (!km.Ok()) return km.Err();
  if (auto w = h.Write(*km); !w.Ok()) return w.Err();
  if (!renegotiation) sessionManager->SetNegotiationState(model::S_SENT_KEY);

  reader = std::make_unique<MessageReader>(h);
  auto reply = reader->ReadKeyMessage();
  if (!reply.Ok()) return reply.Err();
  auto server = parseServerControlMessage(*reply);
  if (!server.Ok()) return server.Err();
  logger.Debugf("Remote options: %s", server->options.c_str());
  auto remote = std::make_shared<session::KeySource>();
  remote->R1 = server->R1;
  remote->R2 = server->R2;
  if (renegotiation) {
    // The tunnel stays as the first negotiation set it up: no push request.
    if (Error err = (*slot)->AddRemoteKey(remote)) return err;
    logger.Infof("renegotiation: key material of key ID %d exchanged", keyID);
    if (!keyUp->Send(*slot, &workersManager.ShouldShutdown())) return ErrShuttingDown;
    return {};
  }
  if (Error err = sessionManager->InitTunnelInfo(server->options)) return err;
  (void)(*slot)->AddRemoteKey(remote);
  sessionManager->SetNegotiationState(model::S_GOT_KEY);

  const std::vector<uint8_t> pushRequest = PushRequest();
  if (auto w = h.Write(pushRequest); !w.Ok()) return w.Err();
  auto push = reader->ReadTextMessage(pushRequestInterval, [&h, &pushRequest, this]() -> Error {
    logger.Debug("tlssession: no push reply yet, asking again");
    auto w = h.Write(pushRequest);
    return w.Ok() ? Error() : w.Err();
  });
  if (!push.Ok()) return push.Err();
  auto info = parseServerPushReply(logger, *push);
  if (!info.Ok()) return info.Err();
  const RemoteOptions pushed = pushedOptionsAsMap(*push);
  if (std::string token = pushedAuthToken(pushed); !token.empty()) {
    sessionManager->SetAuthToken(std::move(token));
  }
  if (Error err = negotiateDataChannel(options, pushed, *info)) return err;
  sessionManager->UpdateTunnelInfo(*info);
  sessionManager->SetNegotiationState(model::S_ACTIVE);

  if (!keyUp->Send(*slot, &workersManager.ShouldShutdown())) return ErrShuttingDown;
  return {};
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, workers::Manager& manager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::Assert(NotifyTLS && TLSRecordUp && TLSRecordDown && KeyUp, "signal is nil");
  auto ws = std::shared_ptr<WorkersState>(
      new WorkersState{cfg.Logger(), NotifyTLS, cfg.OpenVPNOptions(), TLSRecordDown, TLSRecordUp,
                       KeyUp, std::move(sessionManager), manager, pushRequestInterval, nullptr});
  manager.StartWorker([ws] { ws->worker(); });
}

}  // namespace engine::tlssession
