#pragma once
// The newest version the backend offers ("app-version").

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class AppUpdate {
 public:
  QString version;      // numbers separated by points, optionally "+" and a build number
  QString downloadUrl;  // opened by "update_now"
  QString notes;        // one point per line
  bool forceUpdate = false;

  // None unless "version" and "download_url" are there and not null (both
  // read as text); "force_update" is true for true or the number 1.
  static std::optional<AppUpdate> fromJson(const QJsonObject& json);
  QJsonObject toJson() const;

  // The version without its "+build" part.
  QString versionCore() const { return version.section(QLatin1Char('+'), 0, 0); }
  // The notes' lines, trimmed, without empty ones.
  QStringList noteLines() const;
  // For the update dialog: version, versionCore, downloadUrl, notes (list), forceUpdate.
  QVariantMap toVariant() const;
  // Whether `version` ("1.2.3" or "1.2.3+7") is newer than the running
  // `local` version with build number `localBuild`: the first four numbers
  // between points (0 when not a whole number), then the build numbers.
  bool isNewerThan(const QString& local, const QString& localBuild) const;

  bool operator==(const AppUpdate& other) const = default;
};

Q_DECLARE_METATYPE(AppUpdate)
