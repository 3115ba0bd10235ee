#pragma once
// The translation table: "en" and "zh", loaded from the JSON files under
// app/i18n (embedded as resources), one object of key -> text per language.
// Lookups fall back to the fallback (start-up) language, then to the key.

#include <QMap>
#include <QString>
#include <QTranslator>
#include <QVariantMap>
#include <optional>

class AppTranslations {
 public:
  using Map = QMap<QString, QString>;

  // Language code -> key -> text, as loaded from the resources.
  static const QMap<QString, Map>& keys();

  // The app's current locale (a language code), none until the root sets it.
  static std::optional<QString> currentLocale();
  static void setCurrentLocale(const QString& code);
  static QString fallbackLocale();
  static void setFallbackLocale(const QString& code);
  static void resetLocale();  // tests: back to "no current locale"

  // The map of the current language (stored "lan" when there is no current
  // locale). Unknown code: a console line and an empty map.
  static Map current();

  static QString tr(const QString& key);
  static QString tr(const QString& key, const QVariantMap& params);
  // Replaces "@name" by each parameter's value, longest names first.
  static QString fill(QString text, const QVariantMap& params);

  // The current language's code, normalised ("iw" -> "he").
  static QString currentCode();
  // "韦尔摩VPN" when the current language is Chinese, else "Velmora VPN".
  static QString appName();

  // Old language codes to current ones.
  static QString normalizeCode(const QString& code);
};

// Lets qsTr("key") in QML resolve through the table; installed by the root.
class AppTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* sourceText,
                    const char* disambiguation = nullptr, int n = -1) const override;
  bool isEmpty() const override { return false; }
};
