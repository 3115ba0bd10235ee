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
// line), or psiphon.json and entries.txt. The folder is removed once its process has ended, when
// its start fails and when its start is abandoned.
//
// Process-wide state shared by all instances (a mode switch makes a new
// backend while the old child may still be ending): the current child, a
// generation counter that every connect and disconnect increments (a connect
// whose number is no longer the latest gives up its start), the time of the
// child's first "connected", and whether the exit listener is installed and
// initialize() has run. Only the current child's events count.
//
// System proxy changes run in order on one worker thread (the KDE store
// starts programs); waitForProxy() waits for them. When the app quits the
// exit listener stops the child and restores the proxy before it ends.
//
// Everything else runs on the UI thread.

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "app/connection/child_process.h"
#include "app/connection/system_proxy.h"
#include "app/connection/vpn_backend.h"

class ProcessVpnBackend : public QObject, public VpnBackend {
  Q_OBJECT
 public:
  // What tests replace. Empty members keep the real ones.
  struct Seams {
    QString programFolder;               // default: the app executable's folder
    ProcessLauncher launch;              // default: QtChildProcess
    std::shared_ptr<SystemProxy> proxy;  // default: this desktop's store, proxy_backup.json
    QString psiphonDataFolder;           // default: <app data folder>/psiphon
  };
  static void setSeams(Seams seams);
  // Tests: forget the process-wide state (stops a running child first).
  // A child's folder is gone once childrenRunning() is 0.
  static void resetForTests();
  static std::shared_ptr<SystemProxy> systemProxy();
  static void waitForProxy();
  static int childrenRunning();

  ProcessVpnBackend(StageCallback onStage, StatusCallback onStatus);
  ~ProcessVpnBackend() override;

  void initialize() override;
  void connect(const QString& config, const VpnConnectOptions& options) override;
  void disconnect() override;
  QString proxyAddress() const override;
  std::optional<bool> systemProxySet() const override;

  // "velmoravpn-core" / "velmoravpn-psiphon", with ".exe" on Windows.
  static QString programName(bool psiphon);

  struct Child;  // one started child (internal)

 private:
  void _start(quint64 generation, const QString& program, const QStringList& arguments,
              const QString& folder);
  static void _onEvent(Child* child, const QString& line);
  static void _onExit(Child* child, int code);
  static void _stopCore();
  static void _restoreProxy();
  static void _proxyChanged(Child* child);
  void _stage(ConnectionState stage);
  void _fail(VpnFailure failure);
};
