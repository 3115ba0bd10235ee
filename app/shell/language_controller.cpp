/*
 * Holds the language code in use and passes text lookups on to AppTranslations. The constructor
 * only reads the stored code; changeLocale() does the switching.
 */
#include "app/shell/language_controller.h"

#include <QLocale>

#include "app/base/app_translations.h"
#include "app/store/pref.h"

LanguageController::LanguageController(QObject* parent)
    : QObject(parent), _locale(AppTranslations::normalizeCode(Pref::lan())) {}

QVariantList LanguageController::languages() const {
  return {QVariantMap{{QStringLiteral("code"), QStringLiteral("en")},
                      {QStringLiteral("name"), QStringLiteral("English")}},
          QVariantMap{{QStringLiteral("code"), QStringLiteral("zh")},
                      {QStringLiteral("name"), QStringLiteral("简体中文")}}};
}

QString LanguageController::appName() const { return AppTranslations::appName(); }

void LanguageController::changeLocale(const QString& code) {
  const QString c = AppTranslations::normalizeCode(code);
  // The translations, the default QLocale, _locale and the stored preference are all updated
  // before localeChanged(), because bindings read them again during that signal. Choosing the
  // current language again still emits it.
  AppTranslations::setCurrentLocale(c);
  QLocale::setDefault(QLocale(c));
  _locale = c;
  Pref::setLan(c);
  emit localeChanged();
}

QString LanguageController::translate(const QString& key) const {
  // The key doubles as the default value, so an untranslated text shows its key.
  return AppTranslations::current().value(key, key);
}

QString LanguageController::tr(const QString& key, const QVariantMap& params) const {
  return AppTranslations::tr(key, params);
}

QString LanguageController::fill(const QString& text, const QVariantMap& params) const {
  return AppTranslations::fill(text, params);
}
