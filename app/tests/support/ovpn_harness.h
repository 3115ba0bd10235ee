#pragma once
// The project's OpenVPN test server (tests/ovpn_harness) in a network
// namespace of its own, for the app tests that connect for real inside
// with-desktop-session. Needs VELMORA_HARNESS_SCRIPT (and the reference
// backend) from the test's build settings.

#include <unistd.h>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "app/platform/linux/linux_proxy_stores.h"
#include "app/tests/backend_process.h"

// Runs a program to its end (a minute at most); its output, trimmed.
inline QString runProgram(const QString& program, const QStringList& args, int* code = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(60000);
  if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class OvpnHarness {
 public:
  ~OvpnHarness() { down(); }

  // What this machine lacks for a real connection, or nothing.
  static QString missing() {
    if (::geteuid() != 0) return QStringLiteral("needs root for the network namespace");
    if (!GnomeProxyStore().usable() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      return QStringLiteral("needs with-desktop-session and the GSettings proxy schemas");
    if (!BackendProcess::available()) return QStringLiteral("the reference backend is not built");
    return {};
  }

  // Starts the server over UDP, its state in `state`; ends with this process
  // at the latest. False with the harness's output in `error`.
  bool up(const QString& state, QString* error) {
    _state = state;
    int code = 0;
    const QString out = runProgram(
        script(),
        {"up", "--proto", "udp", "--state", state, "--owner-pid", QString::number(::getpid())},
        &code);
    for (const QString& line : out.split(QLatin1Char('\n')))
      if (line.contains(QLatin1Char('=')))
        _env.insert(line.section('=', 0, 0), line.section('=', 1));
    if (code == 0 && _env.contains("CONFIG")) return true;
    if (error) *error = QStringLiteral("the OpenVPN test server did not start: ") + out;
    return false;
  }
  void down() {
    if (!_env.isEmpty()) runProgram(script(), {"down", "--state", _state});
    _env.clear();
  }

  // A KEY=VALUE line of the harness (SERVER_ADDR, SERVICE_ADDR, ...).
  QString value(const QString& key) const { return _env.value(key); }
  static QString script() { return QStringLiteral(VELMORA_HARNESS_SCRIPT); }
  // The arguments that run `command` inside the namespace, with script().
  QStringList exec(const QStringList& command) const {
    return QStringList{"exec", "--state", _state, "--"} + command;
  }
  // The catalogue record of this server: its configuration and credentials.
  QJsonObject server(int id, const QString& countryCode) const {
    QJsonObject s = BackendProcess::server(id, value("SERVER_ADDR"), countryCode, "Open VPN (UDP)");
    QFile config(value("CONFIG"));
    if (config.open(QIODevice::ReadOnly)) s["server_address"] = QString::fromUtf8(config.readAll());
    s["username"] = value("USERNAME");
    s["password"] = value("PASSWORD");
    return s;
  }

 private:
  QString _state;
  QMap<QString, QString> _env;
};
