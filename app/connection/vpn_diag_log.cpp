/*
 * Appends timestamped lines to a log file that is opened and closed again for each entry, so
 * nothing but the path override is kept between calls.
 */
#include "app/connection/vpn_diag_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include "app/platform/app_paths.h"

namespace VpnDiagLog {
namespace {
QString& overridePath() {
  static QString p;
  return p;
}
}  // namespace

QString path() {
  // An empty override counts as none, so setPath with an empty string goes back to the data
  // folder.
  if (!overridePath().isEmpty()) return overridePath();
  return QDir(QString::fromStdU16String(app_paths::dataFolder().u16string()))
      .filePath(QStringLiteral("vpn.log"));
}

void setPath(const QString& p) { overridePath() = p; }

void write(const QString& tag, const QString& message) {
  const QString file = path();
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile f(file);
  if (!f.open(QIODevice::Append)) return;
  const QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) +
                       QStringLiteral(" [") + tag + QStringLiteral("] ") + message +
                       QLatin1Char('\n');
  f.write(line.toUtf8());
  f.flush();
}

}  // namespace VpnDiagLog
