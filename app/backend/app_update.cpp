#include "app/backend/app_update.h"

#include <QRegularExpression>

#include "app/backend/json_read.h"

std::optional<AppUpdate> AppUpdate::fromJson(const QJsonObject& json) {
  const auto version = jsonread::optionalText(json, QStringLiteral("version"));
  const auto url = jsonread::optionalText(json, QStringLiteral("download_url"));
  if (!version || !url) return std::nullopt;
  AppUpdate u;
  u.version = *version;
  u.downloadUrl = *url;
  u.notes = jsonread::textOr(json, QStringLiteral("notes"));
  const QJsonValue force = json.value(QStringLiteral("force_update"));
  u.forceUpdate =
      (force.isBool() && force.toBool()) || (force.isDouble() && force.toDouble() == 1.0);
  return u;
}

QJsonObject AppUpdate::toJson() const {
  return {{QStringLiteral("version"), version},
          {QStringLiteral("download_url"), downloadUrl},
          {QStringLiteral("notes"), notes},
          {QStringLiteral("force_update"), forceUpdate}};
}

QStringList AppUpdate::noteLines() const {
  QStringList out;
  for (const QString& line : notes.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString t = line.trimmed();
    if (!t.isEmpty()) out.append(t);
  }
  return out;
}

QVariantMap AppUpdate::toVariant() const {
  return {{QStringLiteral("version"), version},
          {QStringLiteral("versionCore"), versionCore()},
          {QStringLiteral("downloadUrl"), downloadUrl},
          {QStringLiteral("notes"), noteLines()},
          {QStringLiteral("forceUpdate"), forceUpdate}};
}
