#include "app/connection/process_vpn_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <list>
#include <optional>

#include "app/base/app_clock.h"
#include "app/connection/core_event.h"
#include "app/connection/line_reader.h"
#include "app/connection/ovpn_config_writer.h"
#include "app/connection/vpn_diag_log.h"
#include "app/platform/app_paths.h"

namespace {

QString fromPath(const std::filesystem::path& p) {
  return QString::fromStdU16String(p.u16string());
}

bool writeFile(const QString& path, const QByteArray& bytes, bool ownerOnly) {
  QFile f(path);
  const auto mode = QIODevice::WriteOnly | QIODevice::Truncate;
  // The credentials file is made readable by the user only from the start.
  const bool opened =
      ownerOnly ? f.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner) : f.open(mode);
  if (!opened) return false;
  return f.write(bytes) == bytes.size() && f.flush();
}

void removeFolder(const QString& folder) {
  if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

}  // namespace

QString vpnModeName(VpnMode mode) {
  return mode == VpnModes::china ? QStringLiteral("china") : QStringLiteral("international");
}

VpnMode vpnModeFromName(const QString& name) {
  return name == QLatin1String("china") ? VpnModes::china : VpnModes::international;
}

QString VpnStatusData::formatDuration(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

std::unique_ptr<VpnBackend> createVpnBackend(VpnMode, VpnBackend::StageCallback onStage,
                                             VpnBackend::StatusCallback onStatus) {
  return std::make_unique<ProcessVpnBackend>(std::move(onStage), std::move(onStatus));
}

// One started child: its process, its folder and its output readers. Owned
// by the shared state until it has ended.
struct ProcessVpnBackend::Child {
  std::unique_ptr<ChildProcess> process;
  QString folder;
  QPointer<ProcessVpnBackend> owner;
  std::unique_ptr<Utf8LineReader> out;
  std::unique_ptr<Utf8LineReader> err;
  QString listenAddress;               // from its "listening" event
  std::optional<bool> systemProxySet;  // once the settings answered enable()
  quint64 generation = 0;              // of the connect that started it
};

namespace {

struct Shared {
  ProcessVpnBackend::Seams seams;
  std::list<std::unique_ptr<ProcessVpnBackend::Child>> children;
  ProcessVpnBackend::Child* current = nullptr;  // _process
  quint64 generation = 0;
  std::optional<double> connectedAt;  // AppClock ms
  bool exitListener = false;
  bool initialized = false;
  std::shared_ptr<SystemProxy> proxy;
  QThreadPool* proxyWorker = nullptr;
  QObject* context = nullptr;  // continuations run on it (lives for the process)
};

Shared& shared() {
  static Shared* s = [] {
    auto* s = new Shared;
    s->proxyWorker = new QThreadPool;
    s->proxyWorker->setMaxThreadCount(1);  // one after the other, in order
    s->proxyWorker->setExpiryTimeout(-1);
    s->context = new QObject;
    return s;
  }();
  return *s;
}

void runOnProxyWorker(std::function<void(SystemProxy&)> action) {
  auto proxy = ProcessVpnBackend::systemProxy();
  shared().proxyWorker->start([proxy, action = std::move(action)] { action(*proxy); });
}

}  // namespace

void ProcessVpnBackend::setSeams(Seams seams) {
  waitForProxy();
  shared().seams = std::move(seams);
  shared().proxy.reset();
}

std::shared_ptr<SystemProxy> ProcessVpnBackend::systemProxy() {
  Shared& s = shared();
  if (s.seams.proxy) return s.seams.proxy;
  if (!s.proxy) {
    auto log = [](const std::string& line) {
      const QString text = QString::fromStdString(line);
      QMetaObject::invokeMethod(shared().context,
                                [text] { VpnDiagLog::write(QStringLiteral("connect"), text); });
    };
    s.proxy = std::make_shared<SystemProxy>(createProxySettingsStore(log),
                                            SystemProxy::defaultBackupFile(), log);
  }
  return s.proxy;
}

void ProcessVpnBackend::waitForProxy() { shared().proxyWorker->waitForDone(); }

int ProcessVpnBackend::childrenRunning() { return static_cast<int>(shared().children.size()); }

QString ProcessVpnBackend::proxyAddress() const {
  const Child* c = shared().current;
  return c ? c->listenAddress : QString();
}

std::optional<bool> ProcessVpnBackend::systemProxySet() const {
  const Child* c = shared().current;
  return c ? c->systemProxySet : std::nullopt;
}

void ProcessVpnBackend::_proxyChanged(Child* child) {
  if (child->owner && child->owner->onProxyChanged) child->owner->onProxyChanged();
}

void ProcessVpnBackend::resetForTests() {
  _stopCore();
  waitForProxy();
  Shared& s = shared();
  s.initialized = false;
  s.connectedAt.reset();
}

ProcessVpnBackend::ProcessVpnBackend(StageCallback onStage, StatusCallback onStatus)
    : VpnBackend(std::move(onStage), std::move(onStatus)) {}

ProcessVpnBackend::~ProcessVpnBackend() = default;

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

void ProcessVpnBackend::_restoreProxy() {
  runOnProxyWorker([](SystemProxy& p) { p.restore(); });
}

void ProcessVpnBackend::initialize() {
  Shared& s = shared();
  if (s.initialized) return;
  s.initialized = true;
  if (!s.current) _restoreProxy();
}

void ProcessVpnBackend::_stopCore() {
  Shared& s = shared();
  Child* child = s.current;
  s.current = nullptr;
  s.connectedAt.reset();
  if (child) {
    child->process->closeStdin();
    child->process->kill();
  }
  _restoreProxy();
}

void ProcessVpnBackend::disconnect() {
  const quint64 generation = ++shared().generation;
  VpnDiagLog::write(QStringLiteral("disconnect"),
                    QStringLiteral("requested gen=%1").arg(generation));
  _stopCore();
  _stage(ConnectionStates::Disconnected);
}

void ProcessVpnBackend::connect(const QString& config, const VpnConnectOptions& options) {
  Shared& s = shared();
  const quint64 generation = ++s.generation;
  _stopCore();
  _stage(ConnectionStates::Connecting);
  VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("requested gen=%1").arg(generation));

  const bool psiphon = options.psiphonClientConfig.has_value();
  const QString programFolder = s.seams.programFolder.isEmpty()
                                    ? QCoreApplication::applicationDirPath()
                                    : s.seams.programFolder;
  const QString program = QDir(programFolder).filePath(programName(psiphon));
  if (!QFileInfo(program).isFile()) {
    _stage(ConnectionStates::Disconnected);
    _fail(VpnFailure::ProgramMissing);
    return;
  }
  const QString dataFolder =
      s.seams.psiphonDataFolder.isEmpty()
          ? QDir(fromPath(app_paths::dataFolder())).filePath(QStringLiteral("psiphon"))
          : s.seams.psiphonDataFolder;

  // The files are written off the UI thread; the start continues on it.
  QPointer<ProcessVpnBackend> self(this);
  QThreadPool::globalInstance()->start([self, generation, program, psiphon, config, options,
                                        dataFolder] {
    QTemporaryDir temp(QDir(QDir::tempPath()).filePath(QStringLiteral("velmoravpn_XXXXXX")));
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
      QDir().mkpath(dataFolder);
      arguments = {QStringLiteral("-config"),  native(QStringLiteral("psiphon.json")),
                   QStringLiteral("-entries"), native(QStringLiteral("entries.txt")),
                   QStringLiteral("-data"),    QDir::toNativeSeparators(dataFolder)};
    } else if (ok) {
      QString authFile;
      if (options.username && !options.username->isEmpty()) {
        const QByteArray creds = (*options.username + QLatin1Char('\n') +
                                  options.password.value_or(QString()) + QLatin1Char('\n'))
                                     .toUtf8();
        ok = writeFile(dir.filePath(QStringLiteral("auth.txt")), creds, true);
        authFile = QStringLiteral("auth.txt");
      }
      ok = ok && writeFile(dir.filePath(QStringLiteral("config.ovpn")),
                           OvpnConfigWriter::write(config, authFile).toUtf8(), false);
      arguments = {QStringLiteral("-config"), native(QStringLiteral("config.ovpn"))};
    }
    if (!ok) {
      removeFolder(folder);
      folder.clear();
    }
    QMetaObject::invokeMethod(shared().context, [self, generation, program, arguments, folder] {
      if (!self) {
        removeFolder(folder);
        return;
      }
      self->_start(generation, program, arguments, folder);
    });
  });
}

void ProcessVpnBackend::_start(quint64 generation, const QString& program,
                               const QStringList& arguments, const QString& folder) {
  Shared& s = shared();
  if (generation != s.generation) {  // superseded by a newer connect or a disconnect
    removeFolder(folder);
    return;
  }
  auto fail = [&](const QString& why) {
    _stage(ConnectionStates::Disconnected);
    _fail(VpnFailure::StartFailed);
    VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("start core failed: ") + why);
    removeFolder(folder);
  };
  if (folder.isEmpty()) return fail(QStringLiteral("cannot write the connection's files"));

  auto child = std::make_unique<Child>();
  child->process = s.seams.launch ? s.seams.launch() : std::make_unique<QtChildProcess>();
  child->folder = folder;
  child->owner = this;
  child->generation = generation;
  Child* c = child.get();
  child->out = std::make_unique<Utf8LineReader>(
      [c](const QString& line) { _onEvent(c, line); },
      [](const QString& why) { VpnDiagLog::write(QStringLiteral("core"), why); });
  child->err = std::make_unique<Utf8LineReader>(
      [](const QString& line) { VpnDiagLog::write(QStringLiteral("core"), line); },
      [](const QString& why) { VpnDiagLog::write(QStringLiteral("core"), why); });
  QObject::connect(c->process.get(), &ChildProcess::stdoutData, shared().context,
                   [c](const QByteArray& b) { c->out->feed(b); });
  QObject::connect(c->process.get(), &ChildProcess::stderrData, shared().context,
                   [c](const QByteArray& b) { c->err->feed(b); });
  QObject::connect(c->process.get(), &ChildProcess::exited, shared().context, [c](int code) {
    c->out->finish();
    c->err->finish();
    _onExit(c, code);
  });

  QString error;
  if (!c->process->start(program, arguments, folder, &error)) {
    fail(error);
    c->process->disconnect(shared().context);
    return;  // child is dropped here
  }
  s.children.push_back(std::move(child));
  if (generation != s.generation) {  // superseded while starting
    c->process->closeStdin();
    c->process->kill();
    return;  // its folder goes once it has ended
  }
  s.current = c;
  if (!s.exitListener) {
    s.exitListener = true;
    if (auto* app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, shared().context, [] {
        _stopCore();
        waitForProxy();
      });
    }
  }
}

void ProcessVpnBackend::_onEvent(Child* child, const QString& line) {
  Shared& s = shared();
  if (child != s.current) return;
  const auto e = CoreEvent::fromLine(line);
  if (!e) return;
  ProcessVpnBackend* owner = child->owner;
  const QString& event = e->event;
  if (event == QLatin1String("listening")) {
    const QString& addr = e->addr;
    if (addr.isEmpty()) return;
    child->listenAddress = addr;
    child->systemProxySet.reset();
    const std::string address = addr.toStdString();
    const quint64 generation = child->generation;
    runOnProxyWorker([address, generation](SystemProxy& p) {
      const bool set = p.enable(address);
      QMetaObject::invokeMethod(shared().context, [generation, set] {
        Child* c = shared().current;
        if (!c || c->generation != generation) return;  // that tunnel is gone
        c->systemProxySet = set;
        _proxyChanged(c);
      });
    });
    VpnDiagLog::write(QStringLiteral("connect"), QStringLiteral("system proxy -> ") + addr);
    _proxyChanged(child);
  } else if (event == QLatin1String("bytes")) {
    if (!e->in || !e->out) return;  // counts no core sends
    VpnStatusData report;
    if (s.connectedAt) {
      report.duration = VpnStatusData::formatDuration(
          static_cast<qint64>((AppClock::instance().now() - *s.connectedAt) / 1000.0));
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
      if (!s.connectedAt) s.connectedAt = AppClock::instance().now();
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

void ProcessVpnBackend::_onExit(Child* child, int code) {
  Shared& s = shared();
  VpnDiagLog::write(QStringLiteral("core"), QStringLiteral("exited code=%1").arg(code));
  removeFolder(child->folder);
  if (child == s.current) {
    s.current = nullptr;
    s.connectedAt.reset();
    _restoreProxy();
    if (child->owner) child->owner->_stage(ConnectionStates::Disconnected);
  }
  // Dropped once the signal that brought the exit has returned.
  QMetaObject::invokeMethod(
      s.context,
      [child] {
        auto& list = shared().children;
        list.remove_if([child](const auto& c) { return c.get() == child; });
      },
      Qt::QueuedConnection);
}
