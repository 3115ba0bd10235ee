/*
 * Runs a tunnel as a child program and turns its event lines into stages, status reports and
 * failures. connect() writes the configuration files on a worker thread, then _start launches the
 * program on the thread of VpnProcesses; its output passes through the line readers to _onEvent,
 * and its end to _onExit. VpnProcesses is shared by successive backends and owns the children, so
 * a child can outlive the backend that started it. A generation number, raised by each connect and
 * disconnect, marks work that has been overtaken. System proxy changes run in order on a worker
 * thread of their own.
 */
#include "app/connection/process_vpn_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>

#include "app/base/app_clock.h"
#include "app/connection/core_event.h"
#include "app/connection/line_reader.h"
#include "app/connection/ovpn_config_writer.h"
#include "app/connection/vpn_diag_log.h"
#include "app/platform/app_paths.h"

namespace {

QString fromPath(const std::filesystem::path& p) {
  // Goes through UTF-16 so that characters outside the platform's narrow encoding survive.
  return QString::fromStdU16String(p.u16string());
}

bool writeFile(const QString& path, const QByteArray& bytes, bool ownerOnly) {
  QFile f(path);
  const auto mode = QIODevice::WriteOnly | QIODevice::Truncate;
  // The credentials file is made readable by the user only from the start.
  const bool opened =
      ownerOnly ? f.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner) : f.open(mode);
  if (!opened) return false;
  // A short write or a failed flush counts as failure, so a program is not started on a truncated
  // file.
  return f.write(bytes) == bytes.size() && f.flush();
}

void removeFolder(const QString& folder) {
  // QDir reads an empty path as the current directory, so without this check a missing folder name
  // would delete that instead.
  if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

}  // namespace

QString vpnModeName(VpnMode mode) {
  return mode == VpnModes::china ? QStringLiteral("china") : QStringLiteral("international");
}

VpnMode vpnModeFromName(const QString& name) {
  // Unknown or empty names, such as a preference not yet stored, read as international.
  return name == QLatin1String("china") ? VpnModes::china : VpnModes::international;
}

QString VpnStatusData::formatDuration(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  // The hours are not wrapped into days: 3725 gives "01:02:05" and 360000 gives "100:00:00".
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The mode is unused because one backend class serves both; connect() picks the program from its
// options.
std::unique_ptr<VpnBackend> createVpnBackend(VpnMode, std::shared_ptr<VpnProcesses> processes,
                                             VpnBackend::StageCallback onStage,
                                             VpnBackend::StatusCallback onStatus) {
  return std::make_unique<ProcessVpnBackend>(std::move(processes), std::move(onStage),
                                             std::move(onStatus));
}

// One started child: its process, its folder and its output readers. Owned
// by VpnProcesses until it has ended.
struct VpnProcesses::Child {
  std::unique_ptr<ChildProcess> process;
  QString folder;
  QPointer<ProcessVpnBackend> owner;
  std::unique_ptr<Utf8LineReader> out;
  std::unique_ptr<Utf8LineReader> err;
  QString listenAddress;               // from its "listening" event
  std::optional<bool> systemProxySet;  // once the settings answered enable()
  quint64 generation = 0;              // of the connect that started it
};

VpnProcesses::VpnProcesses(Parts parts)
    : _parts(std::move(parts)),
      _proxyWorker(new QThreadPool(this)),
      _fileWorker(new QThreadPool(this)) {
  _proxyWorker->setMaxThreadCount(1);  // one after the other, in order
  // Keeps the single worker thread alive while idle instead of ending it after a timeout.
  _proxyWorker->setExpiryTimeout(-1);
  if (auto* app = QCoreApplication::instance()) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      // stop() merely queues the restore, so the wait is needed for the settings to be put back
      // before the application ends.
      stop();
      waitForProxy();
    });
  }
}

VpnProcesses::~VpnProcesses() {
  if (_current) stop();
  // The file task holds a plain pointer to this object and posts to it, so it has to finish before
  // the object goes.
  _fileWorker->waitForDone();
  waitForProxy();
  for (const auto& child : _children) {
    // Destroying a child can still deliver its last output and exit. Disconnecting first keeps
    // those signals from reaching the readers and _onExit during the teardown.
    child->process->disconnect(this);
    child->process->closeStdin();
    child->process->kill();
    // The process goes before its folder, because the folder is its working directory and holds
    // files it may have open.
    child->process.reset();
    removeFolder(child->folder);
  }
}

std::shared_ptr<SystemProxy> VpnProcesses::systemProxy() {
  if (_parts.proxy) return _parts.proxy;
  if (!_proxy) {
    // The log can be called from the proxy worker, so the text is passed to the application's
    // thread for writing.
    auto log = [](const std::string& line) {
      const QString text = QString::fromStdString(line);
      QMetaObject::invokeMethod(QCoreApplication::instance(),
                                [text] { VpnDiagLog::write(QStringLiteral("connect"), text); });
    };
    _proxy = std::make_shared<SystemProxy>(createProxySettingsStore(log),
                                           SystemProxy::defaultBackupFile(), log);
  }
  return _proxy;
}

void VpnProcesses::waitForProxy() { _proxyWorker->waitForDone(); }

void VpnProcesses::_runOnProxyWorker(std::function<void(SystemProxy&)> action) {
  // Fetched on the calling thread, so the worker does not touch _proxy, and held by the task so
  // that it stays alive until the action has run.
  auto proxy = systemProxy();
  _proxyWorker->start([proxy, action = std::move(action)] { action(*proxy); });
}

void VpnProcesses::_restoreProxy() {
  _runOnProxyWorker([](SystemProxy& p) { p.restore(); });
}

void VpnProcesses::stop() {
  Child* child = _current;
  // Cleared before the kill: _onEvent and _onExit then treat the child as no longer current, and
  // its late output or exit cannot change the state of a newer connection. The child itself stays
  // in _children until it has exited.
  _current = nullptr;
  _connectedAt.reset();
  if (child) {
    child->process->closeStdin();
    child->process->kill();
  }
  // Runs without a child too. The single worker puts it after an enable() already queued, so the
  // restore has the last word.
  _restoreProxy();
}

ProcessVpnBackend::ProcessVpnBackend(std::shared_ptr<VpnProcesses> processes, StageCallback onStage,
                                     StatusCallback onStatus)
    : VpnBackend(std::move(onStage), std::move(onStatus)), _processes(std::move(processes)) {}

ProcessVpnBackend::~ProcessVpnBackend() = default;

QString ProcessVpnBackend::proxyAddress() const {
  const VpnProcesses::Child* c = _processes->_current;
  return c ? c->listenAddress : QString();
}

std::optional<bool> ProcessVpnBackend::systemProxySet() const {
  const VpnProcesses::Child* c = _processes->_current;
  return c ? c->systemProxySet : std::nullopt;
}

void ProcessVpnBackend::_proxyChanged() {
  if (onProxyChanged) onProxyChanged();
}

QString ProcessVpnBackend::programName(bool psiphon) {
  QString name = psiphon ? QStringLiteral("velmoravpn-psiphon") : QStringLiteral("velmoravpn-core");
#ifdef Q_OS_WIN
  name += QStringLiteral(".exe");
#endif
  return name;
}

void ProcessVpnBackend::_stage(ConnectionState stage) {
  if (onStage) onStage(stage);
}

void ProcessVpnBackend::_fail(VpnFailure failure) {
  if (onFailure) onFailure(failure);
}

void ProcessVpnBackend::initialize() {
  VpnProcesses& p = *_processes;
  // The flag lives in the shared processes, so a backend made later by a mode switch does not
  // restore again.
  if (p._initialized) return;
  p._initialized = true;
  // Puts back settings that an earlier run may have left changed. With a tunnel running this would
  // take the proxy away from it.
  if (!p._current) p._restoreProxy();
}

void ProcessVpnBackend::disconnect() {
  // The new number makes a start whose files are still being written out of date: connect takes 1,
  // disconnect takes 2, and _start then finds 1 and removes the folder.
  const quint64 generation = ++_processes->_generation;
  VpnDiagLog::write(QStringLiteral("disconnect"),
                    QStringLiteral("requested gen=%1").arg(generation));
  _processes->stop();
  // Reported here because stop() has cleared _current, so the child's exit will not report it.
  _stage(ConnectionStates::Disconnected);
}

void ProcessVpnBackend::connect(const QString& config, const VpnConnectOptions& options) {
  VpnProcesses& p = *_processes;
  const quint64 generation = ++p._generation;
  // Ends the former tunnel before Connecting is reported; its later exit stays silent, so it
  // cannot turn the new state back to Disconnected.
  p.stop();
  _stage(ConnectionStates::Connecting);
  VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("requested gen=%1").arg(generation));

  const bool psiphon = options.psiphonClientConfig.has_value();
  const QString programFolder = p._parts.programFolder.isEmpty()
                                    ? QCoreApplication::applicationDirPath()
                                    : p._parts.programFolder;
  const QString program = QDir(programFolder).filePath(programName(psiphon));
  if (!QFileInfo(program).isFile()) {
    // Both reports are made before connect() returns. The stage comes first, so the controller is
    // already idle when it shows the error.
    _stage(ConnectionStates::Disconnected);
    _fail(VpnFailure::ProgramMissing);
    return;
  }
  const QString dataFolder =
      p._parts.psiphonDataFolder.isEmpty()
          ? QDir(fromPath(app_paths::dataFolder())).filePath(QStringLiteral("psiphon"))
          : p._parts.psiphonDataFolder;

  // The files are written off the UI thread; the start continues on it.
  QPointer<ProcessVpnBackend> self(this);
  VpnProcesses* processes = &p;
  p._fileWorker->start([processes, self, generation, program, psiphon, config, options,
                        dataFolder] {
    QTemporaryDir temp(QDir(QDir::tempPath()).filePath(QStringLiteral("velmoravpn_XXXXXX")));
    // The folder has to outlive this task, as the program reads from it. It is removed when the
    // start fails or the child has exited.
    temp.setAutoRemove(false);
    QString folder = temp.isValid() ? temp.path() : QString();
    QStringList arguments;
    bool ok = !folder.isEmpty();
    const QDir dir(folder);
    auto native = [&](const QString& name) { return QDir::toNativeSeparators(dir.filePath(name)); };
    if (ok && psiphon) {
      ok = writeFile(dir.filePath(QStringLiteral("psiphon.json")),
                     options.psiphonClientConfig->toUtf8(), false) &&
           writeFile(dir.filePath(QStringLiteral("entries.txt")),
                     options.psiphonServerEntries.value_or(QString()).toUtf8(), false);
      // Unlike the temporary folder, this one is kept from one connection to the next.
      QDir().mkpath(dataFolder);
      arguments = {QStringLiteral("-config"),  native(QStringLiteral("psiphon.json")),
                   QStringLiteral("-entries"), native(QStringLiteral("entries.txt")),
                   QStringLiteral("-data"),    QDir::toNativeSeparators(dataFolder)};
    } else if (ok) {
      QString authFile;
      // Without a user name authFile stays empty, and the writer then removes "auth-user-pass"
      // lines without adding one.
      if (options.username && !options.username->isEmpty()) {
        // User name and password take one line each; a missing password leaves the second line
        // empty.
        const QByteArray creds = (*options.username + QLatin1Char('\n') +
                                  options.password.value_or(QString()) + QLatin1Char('\n'))
                                     .toUtf8();
        ok = writeFile(dir.filePath(QStringLiteral("auth.txt")), creds, true);
        // A bare name is enough because the program is started with this folder as its working
        // folder.
        authFile = QStringLiteral("auth.txt");
      }
      ok = ok && writeFile(dir.filePath(QStringLiteral("config.ovpn")),
                           OvpnConfigWriter::write(config, authFile).toUtf8(), false);
      arguments = {QStringLiteral("-config"), native(QStringLiteral("config.ovpn"))};
    }
    if (!ok) {
      removeFolder(folder);
      // An empty folder name tells _start that writing failed; the failure is reported there, not
      // from this worker thread.
      folder.clear();
    }
    // Safe: the processes wait for this task before they go, and work queued
    // to a deleted object is dropped (its folder then stays behind).
    QMetaObject::invokeMethod(processes, [processes, self, generation, program, arguments, folder] {
      // Tested here rather than in the worker, since the backend may be deleted while the files
      // are being written.
      if (!self) {
        removeFolder(folder);
        return;
      }
      processes->_start(self, generation, program, arguments, folder);
    });
  });
}

void VpnProcesses::_start(ProcessVpnBackend* owner, quint64 generation, const QString& program,
                          const QStringList& arguments, const QString& folder) {
  if (generation != _generation) {  // superseded by a newer connect or a disconnect
    removeFolder(folder);
    return;
  }
  auto fail = [&](const QString& why) {
    owner->_stage(ConnectionStates::Disconnected);
    owner->_fail(VpnFailure::StartFailed);
    VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("start core failed: ") + why);
    removeFolder(folder);
  };
  // Checked after the generation, so an overtaken connect does not report a failure over the newer
  // one's state.
  if (folder.isEmpty()) return fail(QStringLiteral("cannot write the connection's files"));

  auto child = std::make_unique<Child>();
  child->process = _parts.launch ? _parts.launch() : std::make_unique<QtChildProcess>();
  child->folder = folder;
  child->owner = owner;
  child->generation = generation;
  // Captured by the lambdas below. It stays valid when the unique_ptr moves into _children,
  // because the Child itself does not move.
  Child* c = child.get();
  child->out = std::make_unique<Utf8LineReader>(
      [this, c](const QString& line) { _onEvent(c, line); },
      [](const QString& why) { VpnDiagLog::write(QStringLiteral("core"), why); });
  child->err = std::make_unique<Utf8LineReader>(
      [](const QString& line) { VpnDiagLog::write(QStringLiteral("core"), line); },
      [](const QString& why) { VpnDiagLog::write(QStringLiteral("core"), why); });
  // Connected before the start, so that early output and a quick exit are not missed.
  QObject::connect(c->process.get(), &ChildProcess::stdoutData, this,
                   [c](const QByteArray& b) { c->out->feed(b); });
  QObject::connect(c->process.get(), &ChildProcess::stderrData, this,
                   [c](const QByteArray& b) { c->err->feed(b); });
  QObject::connect(c->process.get(), &ChildProcess::exited, this, [this, c](int code) {
    // Flushes a last line without a line feed while the child is still current, so a final event
    // counts before _onExit handles the end.
    c->out->finish();
    c->err->finish();
    _onExit(c, code);
  });

  QString error;
  if (!c->process->start(program, arguments, folder, &error)) {
    fail(error);
    c->process->disconnect(this);
    return;  // child is dropped here
  }
  // Children are kept from here on, once they have started; _onExit removes them.
  _children.push_back(std::move(child));
  if (generation != _generation) {  // superseded while starting
    c->process->closeStdin();
    c->process->kill();
    return;  // its folder goes once it has ended
  }
  _current = c;
}

void VpnProcesses::_onEvent(Child* child, const QString& line) {
  // A stopped child may still have output on its way; it must not affect the state or the proxy
  // settings.
  if (child != _current) return;
  const auto e = CoreEvent::fromLine(line);
  if (!e) return;
  ProcessVpnBackend* owner = child->owner;
  const QString& event = e->event;
  if (event == QLatin1String("listening")) {
    const QString& addr = e->addr;
    if (addr.isEmpty()) return;
    child->listenAddress = addr;
    // Back to "no answer yet" until enable() has run for this address.
    child->systemProxySet.reset();
    const std::string address = addr.toStdString();
    // Copied by value, because the child may be gone when the worker answers. The answer finds its
    // tunnel by this number instead of by pointer.
    const quint64 generation = child->generation;
    _runOnProxyWorker([this, address, generation](SystemProxy& p) {
      const bool set = p.enable(address);
      // Safe: the processes wait for this worker before they go.
      QMetaObject::invokeMethod(this, [this, generation, set] {
        Child* c = _current;
        if (!c || c->generation != generation) return;  // that tunnel is gone
        c->systemProxySet = set;
        if (c->owner) c->owner->_proxyChanged();
      });
    });
    VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("system proxy -> ") + addr);
    if (owner) owner->_proxyChanged();
  } else if (event == QLatin1String("bytes")) {
    if (!e->in || !e->out) return;  // counts no core sends
    VpnStatusData report;
    // Counts that arrive before the first "connected" leave the duration at its default. Connected
    // at 10000 and counted at 75500, the difference of 65500 gives 65 whole seconds, "00:01:05".
    if (_connectedAt) {
      report.duration = VpnStatusData::formatDuration(
          static_cast<qint64>((AppClock::instance().now() - *_connectedAt) / 1000.0));
    }
    report.byteIn = *e->in;
    report.byteOut = *e->out;
    if (owner && owner->onStatus) owner->onStatus(report);
  } else if (event == QLatin1String("state")) {
    const QString& state = e->state;
    const QString& msg = e->msg;
    if (!msg.isEmpty())
      VpnDiagLog::write(QStringLiteral("state"), state + QStringLiteral(": ") + msg);
    if (!owner) return;
    if (state == QLatin1String("connecting")) {
      owner->_stage(ConnectionStates::Connecting);
    } else if (state == QLatin1String("connected")) {
      // Kept through a reconnect, so the duration runs on from the first "connected" of this
      // tunnel.
      if (!_connectedAt) _connectedAt = AppClock::instance().now();
      owner->_stage(ConnectionStates::Connected);
    } else if (state == QLatin1String("reconnecting")) {
      owner->_stage(ConnectionStates::Reconnecting);
    } else if (state == QLatin1String("failed")) {
      // The child ends right after; its exit reports Disconnected.
      owner->_fail(msg.contains(QLatin1String("bad auth")) ? VpnFailure::Refused
                                                           : VpnFailure::Failed);
    }
  }
}

void VpnProcesses::_onExit(Child* child, int code) {
  VpnDiagLog::write(QStringLiteral("core"), QStringLiteral("exited code=%1").arg(code));
  removeFolder(child->folder);
  // True just for a tunnel that ended by itself. For one ended through stop(), the restore is
  // already queued and a newer tunnel may be using the proxy, so neither is touched here.
  if (child == _current) {
    _current = nullptr;
    _connectedAt.reset();
    _restoreProxy();
    if (child->owner) child->owner->_stage(ConnectionStates::Disconnected);
  }
  // Dropped once the signal that brought the exit has returned.
  QMetaObject::invokeMethod(
      this,
      [this, child] { _children.remove_if([child](const auto& c) { return c.get() == child; }); },
      Qt::QueuedConnection);
}
