/*
 * Reads the backend's version offer, converts it for storage and for the update dialog, and
 * decides whether it is newer than the running app. Comparison works on numbers, first the dotted
 * core, then the build number as a tie-breaker.
 */
#include "app/backend/app_update.h"

#include <QRegularExpression>

#include "app/backend/json_read.h"

namespace {

// Text that is not a whole number, or overflows 64 bits, counts as 0: "3-beta" gives 0, not 3.
qint64 wholeOrZero(const QString& text) {
  bool ok = false;
  const qint64 n = text.trimmed().toLongLong(&ok);
  return ok ? n : 0;
}

// -1, 0 or 1 over the first four numbers between points, missing ones as 0.
int compareVersions(const QString& a, const QString& b) {
  const QStringList x = a.split(QLatin1Char('.'));
  const QStringList y = b.split(QLatin1Char('.'));
  for (qsizetype i = 0; i < 4; ++i) {
    const qint64 m = i < x.size() ? wholeOrZero(x[i]) : 0;
    const qint64 n = i < y.size() ? wholeOrZero(y[i]) : 0;
    // The first difference decides, as numbers: "1.10" beats "1.9" since 10 > 9, while "1.2"
    // equals "1.2.0". A fifth number is ignored.
    if (m != n) return m > n ? 1 : -1;
  }
  return 0;
}

}  // namespace

std::optional<AppUpdate> AppUpdate::fromJson(const QJsonObject& json) {
  const auto version = jsonread::optionalText(json, QStringLiteral("version"));
  const auto url = jsonread::optionalText(json, QStringLiteral("download_url"));
  if (!version || !url) return std::nullopt;
  AppUpdate u;
  u.version = *version;
  u.downloadUrl = *url;
  u.notes = jsonread::textOr(json, QStringLiteral("notes"));
  // Text such as "true" or "1" does not force an update.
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

bool AppUpdate::isNewerThan(const QString& local, const QString& localBuild) const {
  const qsizetype plus = version.indexOf(QLatin1Char('+'));
  const int c = compareVersions(plus < 0 ? version : version.left(plus), local);
  if (c != 0) return c > 0;
  // With equal cores, an offer without a build number is not newer. "1.2.3+7" against local
  // "1.2.3" goes on to the builds: local build "5" gives true, "7" false.
  if (plus < 0) return false;
  return wholeOrZero(localBuild) < wholeOrZero(version.mid(plus + 1));
}
