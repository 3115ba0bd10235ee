#include "app/backend/recommend_app.h"

#include <QJsonArray>

#include "app/backend/json_read.h"

namespace {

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
