/*
 * Reads the backend's recommended apps, writes them back as JSON and picks an app's link.
 * listFromJson accepts or refuses a list as a whole, while fromJson drops the empty links and
 * screenshots of a single app. The built-in fields are neither read nor written as JSON, so
 * builtIn stays false on parsed apps.
 */
#include "app/backend/recommend_app.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/backend/json_read.h"

namespace {

// Turns an empty text into none. link() depends on this: it tests only for presence, so an empty
// website_url would otherwise hide a filled android_url.
std::optional<QString> nonEmpty(const QJsonObject& o, const char* key) {
  auto t = jsonread::optionalText(o, QLatin1String(key));
  if (!t || t->isEmpty()) return std::nullopt;
  return t;
}

}  // namespace

RecommendApp RecommendApp::fromJson(const QJsonObject& json) {
  RecommendApp a;
  a.name = jsonread::textOr(json, QStringLiteral("name"));
  a.description = jsonread::textOr(json, QStringLiteral("description"));
  a.logo = nonEmpty(json, "logo");
  for (const auto& s : json.value(QStringLiteral("screenshots")).toArray()) {
    const auto t = jsonread::text(s);
    if (t && !t->isEmpty()) a.screenshots.append(*t);
  }
  a.androidUrl = nonEmpty(json, "android_url");
  a.iosUrl = nonEmpty(json, "ios_url");
  a.websiteUrl = nonEmpty(json, "website_url");
  return a;
}

std::optional<QList<RecommendApp>> RecommendApp::listFromJson(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  // The text "[]" passes and gives an empty list, which callers can tell apart from none.
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<RecommendApp> apps;
  for (const auto& element : doc.array()) {
    if (!element.isObject()) return std::nullopt;
    apps.append(fromJson(element.toObject()));
  }
  return apps;
}

QJsonObject RecommendApp::toJson() const {
  return {{QStringLiteral("name"), name},
          {QStringLiteral("description"), description},
          {QStringLiteral("logo"), jsonread::orNull(logo)},
          {QStringLiteral("screenshots"), QJsonArray::fromStringList(screenshots)},
          {QStringLiteral("android_url"), jsonread::orNull(androidUrl)},
          {QStringLiteral("ios_url"), jsonread::orNull(iosUrl)},
          {QStringLiteral("website_url"), jsonread::orNull(websiteUrl)}};
}

QString RecommendApp::link() const {
  if (builtIn) return webAddress;
  if (websiteUrl) return *websiteUrl;
  if (androidUrl) return *androidUrl;
  if (iosUrl) return *iosUrl;
  return {};
}
