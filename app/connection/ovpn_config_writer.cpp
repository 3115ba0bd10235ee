/*
 * Prepares OpenVPN text by plain string edits, without parsing it: cipher lines first, then the
 * credentials line.
 */
#include "app/connection/ovpn_config_writer.h"

#include <QRegularExpression>
#include <QStringList>

QString OvpnConfigWriter::write(const QString& config, const QString& authFile) {
  return withAuthFile(adjustCiphers(config), authFile);
}

QString OvpnConfigWriter::adjustCiphers(const QString& config) {
  QString text = config;
  for (const QString cipher :
       {QStringLiteral("cipher AES-128-CBC"), QStringLiteral("cipher AES-256-CBC")}) {
    if (text.contains(cipher) && !text.contains(QLatin1String("data-ciphers"))) {
      // Skips the 7 characters of "cipher ", leaving "AES-128-CBC" for both added lines.
      const QString name = cipher.mid(7);
      text.replace(
          cipher,
          cipher +
              QStringLiteral("\n    data-ciphers '%1'\n    data-ciphers-fallback '%1'").arg(name));
    }
  }
  return text;
}

QString OvpnConfigWriter::withAuthFile(const QString& config, const QString& authFile) {
  // "\r\n" is tried first so that it counts as one break, not two with an empty line between.
  static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
  QStringList lines;
  for (const QString& line : config.split(lineEnd)) {
    // Trimmed for the comparison, so indented lines are removed too.
    if (line.trimmed().startsWith(QLatin1String("auth-user-pass"))) continue;
    lines << line;
  }
  if (!authFile.isEmpty()) lines << QStringLiteral("auth-user-pass ") + authFile;
  return lines.join(QLatin1Char('\n'));
}
