#pragma once
// A recommended app: from the backend ("recommend-apps") or one of the
// built-in entries the apps screen falls back to.

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

class RecommendApp {
 public:
  QString name;
  QString description;
  std::optional<QString> logo;
  QStringList screenshots;
  std::optional<QString> androidUrl;
  std::optional<QString> iosUrl;
  std::optional<QString> websiteUrl;

  // Built-in entries only: they have no JSON form.
  bool builtIn = false;
  QString descriptionKey;  // translation key
  QString icon;            // icon glyph name
  QList<QColor> colors;    // one or two brand colours
  QString androidPackage;
  QString iosAppId;
  QString webAddress;

  // Lenient: texts from any value; empty texts and empty screenshots dropped.
  static RecommendApp fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  // A JSON list of app objects ("recommend-apps", or the stored copy), or
  // none (missing, empty, not JSON, not a list, an element that is not an
  // object).
  static std::optional<QList<RecommendApp>> listFromJson(const std::optional<QString>& text);

  // A built-in entry's web address; otherwise "website_url", else
  // "android_url", else "ios_url", else empty.
  QString link() const;

  bool operator==(const RecommendApp& other) const = default;
};

Q_DECLARE_METATYPE(RecommendApp)
