#pragma once
// The launcher: for every connection it writes the configuration into a
// fresh temporary folder ("velmoravpn_…"), starts velmoravpn-core (or, in the
// china mode, velmoravpn-psiphon) from the app's own folder as a child
// process, reads its event lines, points the system proxy at the child's
// local proxy and reports stages and traffic to the connection controller.
//
// Files of a connection: config.ovpn (OvpnConfigWriter's text) and auth.txt
// (readable by the user only; the configuration names it relatively,
// "auth-user-pass auth.txt", so a temporary path with blanks cannot break the
// line), or psiphon.json and entries.txt. The folder is removed once its
// process has ended, when its start fails and when its start is abandoned.
//
// VpnProcesses is the launcher's state for the run, made once by the
// composition root and shared by every backend it hands it to (a mode switch
// makes a new backend while the old child may still be ending): the current
// child, a generation counter that every connect and disconnect increments (a
// connect whose number is no longer the latest gives up its start), the time
// of the child's first "connected", and whether initialize() has run. Only
// the current child's events count.
//
// System proxy changes run in order on one worker thread (the KDE store
// starts programs); waitForProxy() waits for them. When the app quits, and
// when the VpnProcesses goes, the child is stopped and the proxy restored.
//
// Everything else runs on the UI thread.

#include <QObject>
#include <QPointer>
#include <QString>
#include <list>
#include <memory>
#include <optional>

#include "app/connection/child_process.h"
#include "app/connection/system_proxy.h"
#include "app/connection/vpn_backend.h"

class QThreadPool;
class ProcessVpnBackend;

class VpnProcesses : public QObject {
  Q_OBJECT
 public:
  // What the launcher works with. Empty members take the real ones.
  struct Parts {
    QString programFolder;               // default: the app executable's folder
    ProcessLauncher launch;              // default: QtChildProcess
    std::shared_ptr<SystemProxy> proxy;  // default: this desktop's store, proxy_backup.json
    QString psiphonDataFolder;           // default: <app data folder>/psiphon
  };

  explicit VpnProcesses(Parts parts = {});
  // Stops the child, restores the proxy and waits for it.
  ~VpnProcesses() override;

  std::shared_ptr<SystemProxy> systemProxy();
  void waitForProxy();
  // Started children that have not ended yet (a child's folder is gone once
  // this is 0).
  int childrenRunning() const { return static_cast<int>(_children.size()); }
  // Stops the current child and restores the proxy (the app's quit).
  void stop();

  struct Child;  // one started child (internal)

 private:
  friend class ProcessVpnBackend;

  void _runOnProxyWorker(std::function<void(SystemProxy&)> action);
  void _restoreProxy();
  void _start(ProcessVpnBackend* owner, quint64 generation, const QString& program,
              const QStringList& arguments, const QString& folder);
  void _onEvent(Child* child, const QString& line);
  void _onExit(Child* child, int code);

  Parts _parts;
  std::list<std::unique_ptr<Child>> _children;
  Child* _current = nullptr;
  quint64 _generation = 0;
  std::optional<double> _connectedAt;  // AppClock ms
  bool _initialized = false;
  std::shared_ptr<SystemProxy> _proxy;
  // Both are waited for when this goes, so what they queue back to it is safe.
  QThreadPool* _proxyWorker;
  QThreadPool* _fileWorker;
};

class ProcessVpnBackend : public QObject, public VpnBackend {
  Q_OBJECT
 public:
  ProcessVpnBackend(std::shared_ptr<VpnProcesses> processes, StageCallback onStage,
                    StatusCallback onStatus);
  ~ProcessVpnBackend() override;

  void initialize() override;
  void connect(const QString& config, const VpnConnectOptions& options) override;
  void disconnect() override;
  QString proxyAddress() const override;
  std::optional<bool> systemProxySet() const override;

  // "velmoravpn-core" / "velmoravpn-psiphon", with ".exe" on Windows.
  static QString programName(bool psiphon);

 private:
  friend class VpnProcesses;
  void _stage(ConnectionState stage);
  void _fail(VpnFailure failure);
  void _proxyChanged();

  std::shared_ptr<VpnProcesses> _processes;
};
