/*
 * Implements the state that a tunnel's workers share, with one mutex around the key slots,
 * packet-ID counters, negotiation state and tunnel info. That mutex is not recursive, so code
 * holding it must not call another method that locks it. NewManager draws the local session ID and
 * the first key source; the remote session ID must then be set before ACKs or soft resets can be
 * built. Reaching S_GENERATED_KEYS signals readiness, KeyEstablished starts the clock that
 * RenegotiateAt reads, and StartKeyNegotiation moves the session to another key ID.
 */
#include "core/engine/session/session.h"

#include <charconv>
#include <limits>
#include <string>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/runtimex/runtimex.h"

namespace engine::session {

const Error ErrServerExit = Error::NewError("server exit notification");
const Error ErrPingRestart = Error::NewError("inactivity timeout (ping-restart)");
const Error ErrServerClosed = Error::NewError("the server closed the connection");
const Error ErrUnanswered = Error::NewError("the server did not answer");
const Error ErrNetworkChanged = Error::NewError("the network changed");

namespace {

// A counter that holds this value is used up. The value itself is never handed out, so the
// increment after the last ID cannot wrap to 0.
constexpr model::PacketID kMaxPacketID = std::numeric_limits<model::PacketID>::max();

// Keeps empty fields: "a,,b" gives three items and an empty text gives one empty item, so callers
// can read element 0 without a check. The views point into `s` and live no longer than its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Accepts a whole decimal int with an optional sign. std::from_chars takes '-' but not '+', so one
// plus is stripped first; the last condition below then rejects "+-5", which would otherwise pass
// as -5.
Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  std::string quoted = "parsing \"" + std::string(s) + "\": ";
  // Has to come before the general check, which would report this code as invalid syntax too.
  if (ec == std::errc::result_out_of_range) return Error::NewError(quoted + "value out of range");
  // `end` short of the text's end means trailing characters, as in "1500x".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() != s.size() && digits.front() == '-')) {
    return Error::NewError(quoted + "invalid syntax");
  }
  return v;
}

}  // namespace

Manager::Manager(const config::Config& cfg)
    : keys_(8),
      logger_(cfg.LoggerPtr()),
      tracer_(cfg.TracerPtr()),
      renegSec_(cfg.OpenVPNOptions().RenegSec),
      password_(cfg.OpenVPNOptions().Password) {
  // Key ID 0 serves the first negotiation; the other seven slots stay null until
  // StartKeyNegotiation fills them.
  keys_[0] = std::make_shared<DataChannelKey>(0);
  localDataPacketIDs_.fill(1);
}

Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg) {
  // The constructor is private, so std::make_shared cannot reach it; this function is a friend and
  // can.
  std::shared_ptr<Manager> m(new Manager(cfg));
  auto sid = bytesx::GenRandomBytes(m->localSessionID_.size());
  if (!sid.Ok()) return sid.Err();
  // No lock is needed here or below: no other thread has the pointer until it is returned.
  std::copy(sid->begin(), sid->end(), m->localSessionID_.begin());
  auto ks = NewKeySource();
  if (!ks.Ok()) return ks.Err();
  m->keys_[0]->AddLocalKey(*ks);
  return m;
}

model::SessionID Manager::LocalSessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return localSessionID_;
}

std::vector<uint8_t> Manager::RemoteSessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!remoteSessionID_) return {};
  return std::vector<uint8_t>(remoteSessionID_->begin(), remoteSessionID_->end());
}

bool Manager::IsRemoteSessionIDSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteSessionID_.has_value();
}

void Manager::SetRemoteSessionID(const model::SessionID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the lock, so two threads cannot both find the ID unset. Setting the same ID
  // again fails as well.
  runtimex::Assert(!remoteSessionID_, "SetRemoteSessionID called more than once");
  remoteSessionID_ = id;
}

model::Packet Manager::NewHardResetPacket() const {
  // Key ID and local session ID never change after construction.
  model::Packet p = model::NewPacket(model::P_CONTROL_HARD_RESET_CLIENT_V2, keyID_, {});
  p.LocalSessionID = localSessionID_;
  return p;
}

// Takes the ID, the key ID and the session IDs under one lock, so a renegotiation starting on
// another thread cannot mix the values of two negotiations in one packet.
Result<model::Packet> Manager::NewPacket(model::Opcode opcode, std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(mu_);
  model::PacketID& counter = opcode.IsControl() ? localControlPacketID_ : dataCounterLocked(keyID_);
  if (counter == kMaxPacketID) return ErrExpiredKey;
  model::Packet p = model::NewPacket(opcode, keyID_, std::move(payload));
  p.LocalSessionID = localSessionID_;
  // Before the server's hard reset arrived there is no remote ID, and the packet carries a zeroed
  // one instead of failing.
  p.RemoteSessionID = remoteSessionID_.value_or(model::SessionID{});
  p.ID = counter++;
  return p;
}

Result<model::Packet> Manager::NewACKForPacketIDs(std::vector<model::PacketID> ids) {
  // CurrentKeyID releases the mutex before the overload locks it again; calling it with the lock
  // held would deadlock.
  return NewACKForPacketIDs(CurrentKeyID(), std::move(ids));
}

// An ACK built here draws from no counter, so acknowledging packets uses up no packet IDs.
Result<model::Packet> Manager::NewACKForPacketIDs(uint8_t keyID, std::vector<model::PacketID> ids) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!remoteSessionID_) return ErrNoRemoteSessionID;
  model::Packet p = model::NewPacket(model::P_ACK_V1, keyID, {});
  p.LocalSessionID = localSessionID_;
  p.ACKs = std::move(ids);
  p.RemoteSessionID = *remoteSessionID_;
  return p;
}

Result<model::PacketID> Manager::LocalDataPacketID() { return LocalDataPacketID(CurrentKeyID()); }

Result<model::PacketID> Manager::LocalDataPacketID(uint8_t keyID) {
  std::lock_guard<std::mutex> lock(mu_);
  model::PacketID& counter = dataCounterLocked(keyID);
  if (counter == kMaxPacketID) return ErrExpiredKey;
  // Equality rather than >= keeps the packets after this one from asking again. The ID is still
  // handed out: from 0xFF000000 to 0xFFFFFFFE there are 16,777,215 left for the time the
  // renegotiation takes.
  if (counter == kRenegotiateAtPacketID) {
    countersNearEnd_ = true;
    renegotiationWake_.TrySend(true);
  }
  return counter++;
}

model::NegotiationState Manager::NegotiationState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return negState_;
}

void Manager::SetNegotiationState(model::NegotiationState s) {
  std::lock_guard<std::mutex> lock(mu_);
  logger_->Infof("[@] %s -> %s", model::String(negState_).c_str(), model::String(s).c_str());
  // Runs with the lock held and before negState_ changes, so a tracer that calls a locking method
  // of the manager would deadlock.
  tracer_->OnStateChange(s);
  negState_ = s;
  // The flag is needed besides the one-slot queue: once a receiver took the value the slot is
  // free, and a later move to this state would signal again.
  if (s == model::S_GENERATED_KEYS && !readySent_) {
    // A one-slot queue: never blocks while holding the lock.
    readySent_ = ready_.TrySend(true);
  }
}

Result<std::shared_ptr<DataChannelKey>> Manager::ActiveKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_.size() >= 256 || keyID_ >= keys_.size() || !keys_[keyID_]) {
    return ErrDataChannelKey.WithDetail("no such key id");
  }
  // The caller shares ownership, so its slot stays alive when a later negotiation puts a new one
  // under the same key ID.
  return keys_[keyID_];
}

uint8_t Manager::CurrentKeyID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keyID_;
}

uint8_t Manager::NextKeyID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keyID_ >= 7 ? 1 : keyID_ + 1;
}

// The checks and the random draw that can fail all come before keyID_ changes, so an error leaves
// the current negotiation as it was. The slot is prepared before locking, which keeps key
// generation out of the critical section.
Result<model::Packet> Manager::StartKeyNegotiation(uint8_t keyID, runtimex::Clock::time_point now) {
  if (keyID == 0 || keyID > 7) return ErrDataChannelKey.WithDetail("no such key id");
  auto ks = NewKeySource();
  if (!ks.Ok()) return ks.Err();
  auto slot = std::make_shared<DataChannelKey>(keyID);
  slot->AddLocalKey(*ks);
  std::lock_guard<std::mutex> lock(mu_);
  if (keyID == keyID_) return ErrDataChannelKey.WithDetail("key id already in use");
  if (!remoteSessionID_) return ErrNoRemoteSessionID;
  keyID_ = keyID;
  keys_[keyID] = std::move(slot);
  // Key IDs come round again after 7; without this the new key would go on counting where its
  // predecessor stopped.
  dataCounterLocked(keyID) = 1;
  negotiating_ = true;
  negotiationStarted_ = now;
  // The deadline has moved to the end of the handshake window, so whoever waits on the old one
  // must read RenegotiateAt again.
  renegotiationWake_.TrySend(true);
  logger_->Infof("renegotiating the data-channel keys: key ID %d", keyID);
  // The soft reset opens the new negotiation as packet ID 0.
  model::Packet p = model::NewPacket(model::P_CONTROL_SOFT_RESET_V1, keyID, {});
  p.LocalSessionID = localSessionID_;
  p.RemoteSessionID = *remoteSessionID_;
  p.ID = 0;
  // The reset above took 0, so the next control packet gets 1.
  localControlPacketID_ = 1;
  return p;
}

void Manager::KeyEstablished(uint8_t keyID, runtimex::Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keys of an earlier negotiation that come into use late must not end the one now running.
  if (keyID == keyID_) negotiating_ = false;
  keyEstablished_ = now;
  // Left set, it would make RenegotiateAt ask for another renegotiation at once.
  countersNearEnd_ = false;
  renegotiationWake_.TrySend(true);
}

bool Manager::Negotiating() const {
  std::lock_guard<std::mutex> lock(mu_);
  return negotiating_;
}

std::optional<runtimex::Clock::time_point> Manager::RenegotiateAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Relies on the order of the state values: S_ACTIVE, for one, lies below S_GENERATED_KEYS and
  // gives no time.
  if (negState_ < model::S_GENERATED_KEYS || keyEstablished_ == runtimex::Clock::time_point{})
    return std::nullopt;
  // Tested first, so a running negotiation gets its full window even when a counter nears its end
  // or "reneg-sec" has passed.
  if (negotiating_) return negotiationStarted_ + kHandshakeWindow;
  // This moment has already passed, which makes the renegotiation due immediately.
  if (countersNearEnd_) return keyEstablished_;
  if (renegSec_.count() > 0) return keyEstablished_ + renegSec_;
  return std::nullopt;
}

std::string Manager::Password() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty token counts as none, so setting one brings back the configured password.
  return authToken_.empty() ? password_ : authToken_;
}

void Manager::SetAuthToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  authToken_ = std::move(token);
}

// Parses into a fresh TunnelInfo and stores it after the whole text went through, so a bad number
// leaves the old info in place. Success clears addresses and peer ID, so UpdateTunnelInfo has to
// come afterwards. The last "tun-mtu" wins.
Error Manager::InitTunnelInfo(std::string_view remoteOptions) {
  std::lock_guard<std::mutex> lock(mu_);
  model::TunnelInfo ti;
  for (std::string_view item : Split(remoteOptions, ',')) {
    auto words = Split(item, ' ');
    if (words.size() >= 2 && words[0] == "tun-mtu") {
      auto mtu = Atoi(words[1]);
      if (!mtu.Ok()) return mtu.Err();
      ti.MTU = *mtu;
    }
  }
  tunnelInfo_ = ti;
  logger_->Infof("Tunnel MTU: %d", tunnelInfo_.MTU);
  return {};
}

// Copies field by field because the MTU must survive. A field added to model::TunnelInfo has to be
// added here too, and an empty value in `info` overwrites the old one.
void Manager::UpdateTunnelInfo(const model::TunnelInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  tunnelInfo_.IP = info.IP;
  tunnelInfo_.GW = info.GW;
  tunnelInfo_.PeerID = info.PeerID;
  tunnelInfo_.HasPeerID = info.HasPeerID;
  tunnelInfo_.NetMask = info.NetMask;
  tunnelInfo_.IPv6 = info.IPv6;
  tunnelInfo_.DNS = info.DNS;
  tunnelInfo_.Cipher = info.Cipher;
  tunnelInfo_.Compress = info.Compress;
  tunnelInfo_.Ping = info.Ping;
  tunnelInfo_.PingRestart = info.PingRestart;
  logger_->Infof("Tunnel IP: %s", tunnelInfo_.IP.c_str());
  if (!tunnelInfo_.IPv6.empty()) logger_->Infof("Tunnel IPv6: %s", tunnelInfo_.IPv6.c_str());
  logger_->Infof("Gateway IP: %s", tunnelInfo_.GW.c_str());
  logger_->Infof("Peer ID: %d", tunnelInfo_.PeerID);
}

model::TunnelInfo Manager::TunnelInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnelInfo_;
}

void Manager::SetEndReason(const Error& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!endReason_) endReason_ = reason;
}

Error Manager::EndReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endReason_;
}

void Manager::SetPacketIDCountersForTesting(model::PacketID control, model::PacketID data) {
  std::lock_guard<std::mutex> lock(mu_);
  localControlPacketID_ = control;
  dataCounterLocked(keyID_) = data;
}

}  // namespace engine::session
