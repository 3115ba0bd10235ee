#pragma once
// What the connection controller sees of a tunnel: the backend interface,
// its factory, the two connection modes, the connection states and the
// traffic report.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace VpnModes {
Q_NAMESPACE
// international: OpenVPN through velmoravpn-core; china: the outside
// Psiphon program. Stored as "international" / "china".
enum VpnMode { international, china };
Q_ENUM_NS(VpnMode)
}  // namespace VpnModes
using VpnMode = VpnModes::VpnMode;

namespace ConnectionStates {
Q_NAMESPACE
// The app's one vocabulary for where a tunnel is, decoded once from the
// child's events; QML reads it as ConnectionState.Connected etc.
enum ConnectionState {
  Disconnected,  // no tunnel (also before the first connect)
  Connecting,    // a connect started, the child has not reported "connected"
  Connected,
  Reconnecting,  // the child reported "reconnecting": the tunnel is being rebuilt
};
Q_ENUM_NS(ConnectionState)
}  // namespace ConnectionStates
using ConnectionState = ConnectionStates::ConnectionState;

QString vpnModeName(VpnMode mode);
// "china" gives china, anything else international.
VpnMode vpnModeFromName(const QString& name);

// One traffic report, made on every "bytes" event.
class VpnStatusData {
  Q_GADGET
  Q_PROPERTY(QString duration MEMBER duration)
  Q_PROPERTY(qint64 byteIn MEMBER byteIn)
  Q_PROPERTY(qint64 byteOut MEMBER byteOut)
 public:
  // Since the process first reported "connected": HH:MM:SS (hours may have
  // more digits); "00:00:00" before that.
  QString duration = QStringLiteral("00:00:00");
  qint64 byteIn = 0;   // bytes received through the tunnel
  qint64 byteOut = 0;  // bytes sent
  bool operator==(const VpnStatusData&) const = default;

  // "HH:MM:SS" for a number of whole seconds.
  static QString formatDuration(qint64 seconds);
};
Q_DECLARE_METATYPE(VpnStatusData)

// What connect needs beside the configuration text.
struct VpnConnectOptions {
  std::optional<QString> username;
  std::optional<QString> password;
  // Set: the Psiphon program instead of the core.
  std::optional<QString> psiphonClientConfig;
  std::optional<QString> psiphonServerEntries;
};

// Why a tunnel did not come up, for the controller to tell the user.
enum class VpnFailure {
  ProgramMissing,  // the core (or Psiphon) program is not beside the app
  StartFailed,     // its files could not be written or it would not start
  Refused,         // the server refused the credentials
  Failed,          // the core gave up for another reason
};

class VpnBackend {
 public:
  using StageCallback = std::function<void(ConnectionState stage)>;
  using StatusCallback = std::function<void(const VpnStatusData& report)>;

  VpnBackend(StageCallback onStage, StatusCallback onStatus)
      : onStage(std::move(onStage)), onStatus(std::move(onStatus)) {}
  virtual ~VpnBackend() = default;

  // First call of the run, with no tunnel running: repairs the system proxy
  // left pointed at a core by a run that ended abruptly. Later calls: nothing.
  virtual void initialize() = 0;
  // Starts a tunnel: `config` is the OpenVPN text ("" for Psiphon). Returns
  // at once; progress arrives through onStage.
  virtual void connect(const QString& config, const VpnConnectOptions& options) = 0;
  // Stops the tunnel, restores the proxy and reports Disconnected.
  virtual void disconnect() = 0;
  // The running tunnel's local proxy ("127.0.0.1:port", as its "listening"
  // event said); empty before that and once the tunnel has ended.
  virtual QString proxyAddress() const = 0;
  // Whether the system proxy settings point at proxyAddress(): none until
  // the settings have taken (or refused) the change; false where the app
  // cannot change them (an unknown desktop) or they refused it.
  virtual std::optional<bool> systemProxySet() const = 0;

  StageCallback onStage;
  StatusCallback onStatus;
  // Set by the owner: proxyAddress() or systemProxySet() changed.
  std::function<void()> onProxyChanged;
  // Set by the owner: a connect failed (after Disconnected was reported, or
  // right before the ending child reports it).
  std::function<void(VpnFailure failure)> onFailure;
};

class VpnProcesses;

// One backend serves both modes (chosen per connect by its options); each
// runs its programs through `processes`, the launcher's state for the run.
std::unique_ptr<VpnBackend> createVpnBackend(VpnMode mode, std::shared_ptr<VpnProcesses> processes,
                                             VpnBackend::StageCallback onStage,
                                             VpnBackend::StatusCallback onStatus);
