#pragma once
// Starts tools/backend for one test: a free loopback port, its own database,
// seed and one-time-code outbox in a temporary folder; stopped on destruction.

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class BackendProcess {
 public:
  ~BackendProcess() { stop(); }

  static bool available() {
#ifdef VELMORA_BACKEND_BIN
    return QFile::exists(QStringLiteral(VELMORA_BACKEND_BIN));
#else
    return false;
#endif
  }

  // Seed: the backend's seed document (servers, settings, users, ...).
  bool start(const QJsonObject& seed) {
#ifdef VELMORA_BACKEND_BIN
    stop();
    _log.clear();
    QFile f(_dir.filePath(QStringLiteral("seed.json")));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(seed).toJson());
    f.close();
    QFile::remove(dbPath());
    _proc.setProgram(QStringLiteral(VELMORA_BACKEND_BIN));
    _proc.setArguments(
        {"--port", "0", "--db", dbPath(), "--seed", f.fileName(), "--outbox", outboxPath()});
    _proc.start();
    if (!_proc.waitForStarted(5000)) return false;
    // Seeding hashes the accounts' passwords: on a loaded machine that takes
    // seconds before the first line.
    QByteArray out;
    const QDeadlineTimer deadline(30000);
    while (!out.contains('\n') && !deadline.hasExpired() && _proc.state() == QProcess::Running) {
      _proc.waitForReadyRead(100);
      out += _proc.readAllStandardOutput();
    }
    const QString line = QString::fromUtf8(out).trimmed();
    if (!line.startsWith(QStringLiteral("listening on "))) return false;
    _base = line.mid(13);
    return true;
#else
    Q_UNUSED(seed);
    return false;
#endif
  }

  void stop() {
    if (_proc.state() != QProcess::NotRunning) {
      // Open keep-alive connections hold a graceful stop for seconds; the
      // database needs no clean shutdown, so a short grace is enough.
      _proc.terminate();
      if (!_proc.waitForFinished(300)) {
        _proc.kill();
        _proc.waitForFinished(2000);
      }
    }
  }

  bool running() const { return _proc.state() == QProcess::Running; }
  QString base() const { return _base; }
  QString dbPath() const { return _dir.filePath(QStringLiteral("backend.db")); }
  QString outboxPath() const { return _dir.filePath(QStringLiteral("outbox.txt")); }

  // How many requests whose log line starts with `prefix` ("GET /api/server/all").
  int count(const QString& prefix) {
    _log += QString::fromUtf8(_proc.readAllStandardError());
    int n = 0;
    for (const auto& line : _log.split(QLatin1Char('\n')))
      if (line.startsWith(prefix + QLatin1Char(' '))) ++n;
    return n;
  }

  // The last `n` lines it logged, for a failure's message.
  QString recentLog(int n = 12) {
    count(QString());  // reads what it wrote since
    const QStringList lines = _log.trimmed().split(QLatin1Char('\n'));
    return lines.mid(std::max<qsizetype>(0, lines.size() - n)).join(QLatin1Char('\n'));
  }

  QString lastOtp() const {
    QFile f(outboxPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).trimmed().split(QLatin1Char('\n'));
    return lines.last().section(QLatin1Char(' '), -1);
  }

  // A catalogue entry for seeds.
  static QJsonObject server(int id, const QString& ip, const QString& code,
                            const QString& type = "Open VPN (TCP)", int china = 0) {
    return {{"id", id},
            {"server_ip", ip},
            {"server_type", type},
            {"country_names", code + " City"},
            {"country_code", code},
            {"server_address", "client\nremote " + ip + " 1194\n"},
            {"username", "u"},
            {"password", "p"},
            {"is_china", china}};
  }

  // A seed with one usable account (demo@velmora.test / demo-password).
  static QJsonObject seed(const QJsonArray& servers = {},
                          const QJsonObject& settings = {{"name", "Velmora"}}) {
    return {{"servers", servers},
            {"settings", settings},
            {"psiphon_config", QJsonObject{{"enabled", true},
                                           {"embedded_server_entries", "E"},
                                           {"client_config", QJsonObject{{"SponsorId", "S"}}}}},
            {"users", QJsonArray{QJsonObject{{"name", "Demo"},
                                             {"email", "demo@velmora.test"},
                                             {"password", "demo-password"},
                                             {"data_use", 4096},
                                             {"time_duration", 120},
                                             {"status", 0}},
                                 QJsonObject{{"name", "Off"},
                                             {"email", "off@velmora.test"},
                                             {"password", "demo-password"},
                                             {"status", 1}}}},
            {"ip_details",
             QJsonObject{{"default", QJsonObject{{"isp", "Loopback"}, {"country", "Nowhere"}}}}}};
  }

 private:
  QTemporaryDir _dir;
  QProcess _proc;
  QString _base;
  QString _log;
};
