// The queue wiring of one session: which layer's queue each sender writes
// into, with the capacities that keep every hand-over a rendezvous except the
// start signal, the TLS notification and the key slot.
#include "core/engine/bytesx/bytesx.h"
#include "core/engine/controlchannel/controlchannel.h"
#include "core/engine/datachannel/datachannel.h"
#include "core/engine/networkio/networkio.h"
#include "core/engine/packetmuxer/packetmuxer.h"
#include "core/engine/reliabletransport/reliabletransport.h"
#include "core/engine/runtimex/runtimex.h"
#include "core/engine/tlssession/tlssession.h"
#include "core/engine/tun/starter.h"

namespace engine::tun {
namespace {

// Joins a sender's slot to its receiver's queue; both mistakes are bugs in
// this file.
template <typename Q>
void connectChannel(const std::shared_ptr<Q>& signal, std::shared_ptr<Q>* slot) {
  runtimex::Assert(signal != nullptr, "signal is nil");
  runtimex::Assert(slot != nullptr && *slot == nullptr, "slot or *slot aren't nil");
  *slot = signal;
}

template <typename Q>
std::shared_ptr<Q> makeQueue(size_t capacity) {
  return std::make_shared<Q>(capacity);
}

}  // namespace

void startWorkers(const config::Config& cfg, workers::Manager& manager,
                  std::shared_ptr<networkio::FramingConn> conn,
                  std::shared_ptr<session::Manager> sm, std::shared_ptr<PacketQueue> tunDown,
                  std::shared_ptr<PacketQueue> tunUp) {
  networkio::Service nio;
  packetmuxer::Service mux;
  reliabletransport::Service rel;
  controlchannel::Service ctl;
  tlssession::Service tls;
  datachannel::Service data;

  // Receive sides.
  nio.MuxerToNetwork = makeQueue<networkio::PacketQueue>(kDataPathQueueCapacity);
  mux.NetworkToMuxer = makeQueue<packetmuxer::BytesQueue>(kDataPathQueueCapacity);
  mux.HardReset = makeQueue<packetmuxer::SignalQueue>(1);
  mux.DataOrControlToMuxer = makeQueue<packetmuxer::PacketQueue>(kDataPathQueueCapacity);
  rel.MuxerToReliable = makeQueue<reliabletransport::PacketQueue>(0);
  rel.ControlToReliable = makeQueue<reliabletransport::PacketQueue>(0);
  ctl.ReliableToControl = makeQueue<controlchannel::PacketQueue>(0);
  ctl.TLSRecordToControl = makeQueue<controlchannel::BytesQueue>(0);
  tls.TLSRecordUp = makeQueue<tlssession::ByteQueue>(0);
  tls.NotifyTLS = makeQueue<tlssession::NotificationQueue>(1);
  data.MuxerToData = makeQueue<datachannel::PacketQueue>(kDataPathQueueCapacity);
  data.KeyReady = makeQueue<datachannel::KeyQueue>(1);
  data.TUNToData = tunDown;
  runtimex::Assert(tunUp != nullptr, "signal is nil");

  // Send sides.
  connectChannel(nio.MuxerToNetwork, &mux.MuxerToNetwork);
  connectChannel(mux.NetworkToMuxer, &nio.NetworkToMuxer);
  connectChannel(mux.DataOrControlToMuxer, &rel.DataOrControlToMuxer);
  connectChannel(mux.DataOrControlToMuxer, &data.DataOrControlToMuxer);
  connectChannel(rel.MuxerToReliable, &mux.MuxerToReliable);
  connectChannel(rel.ControlToReliable, &ctl.ControlToReliable);
  connectChannel(ctl.ReliableToControl, &rel.ReliableToControl);
  connectChannel(ctl.TLSRecordToControl, &tls.TLSRecordDown);
  connectChannel(tls.TLSRecordUp, &ctl.TLSRecordFromControl);
  connectChannel(tls.NotifyTLS, &mux.NotifyTLS);
  connectChannel(tls.NotifyTLS, &ctl.NotifyTLS);
  connectChannel(data.MuxerToData, &mux.MuxerToData);
  connectChannel(data.KeyReady, &tls.KeyUp);
  connectChannel(tunUp, &data.DataToTUN);

  // Data packets bypass the muxer both ways: decrypted on the network
  // reader's thread, written to the server from the encrypting thread or,
  // over UDP, from the thread that hands them to the TUN.
  data.WriteToNetwork = [conn](std::span<const uint8_t> raw) { return conn->WriteRawPacket(raw); };
  data.SendOnWritersThread = conn->LocalAddr().Network().starts_with("udp");
  data.StartWorkers(cfg, manager, sm);
  nio.TakeInbound = data.TakeInbound;
  nio.InboundBatchEnd = data.InboundBatchEnd;
  // A server that stops closes its TCP connections: that is its exit notice.
  nio.OnReadError = [sm](const Error& err) {
    if (err.Is(bytesx::ErrEOF)) sm->SetEndReason(session::ErrServerClosed);
  };
  nio.StartWorkers(cfg.Logger(), manager, std::move(conn));
  mux.StartWorkers(cfg, manager, sm);
  rel.StartWorkers(cfg, manager, sm);
  ctl.StartWorkers(cfg, manager, sm);
  tls.StartWorkers(cfg, manager, sm);

  // The first client hard reset.
  mux.HardReset->Send(true);
}

}  // namespace engine::tun
