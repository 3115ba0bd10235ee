/*
 * Resolves text keys to display text in the user's language. A lookup first settles the language
 * code, from the locale set at run time or else the stored preference, then searches that
 * language's map, then the fallback's, and returns the key itself when both miss. The maps are
 * read once and kept, while the locale state can change between lookups, so a language switch
 * shows in the next call. AppTranslator feeds Qt's own translation calls into the same path.
 */
#include "app/base/app_translations.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <algorithm>

#include "app/store/pref.h"

namespace {

struct LocaleState {
  std::optional<QString> current;
  QString fallback = QStringLiteral("en");
};

LocaleState& state() {
  static LocaleState s;
  return s;
}

// A file that cannot be opened or holds no JSON object gives an empty map, so its lookups move on
// to the fallback. A value that is not a string is stored as empty text.
AppTranslations::Map loadLanguage(const QString& code) {
  AppTranslations::Map out;
  QFile f(QStringLiteral(":/i18n/%1.json").arg(code));
  if (!f.open(QIODevice::ReadOnly)) {
    qWarning().noquote() << "translations: missing resource for" << code;
    return out;
  }
  const QJsonObject obj = QJsonDocument::fromJson(f.readAll()).object();
  for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key(), it.value().toString());
  return out;
}

}  // namespace

// The static initialiser runs once, on first use. Both codes are inserted even if their file
// failed to load, so a code missing here means an unsupported language, not a failed read.
const QMap<QString, AppTranslations::Map>& AppTranslations::keys() {
  static const QMap<QString, Map> table = [] {
    QMap<QString, Map> t;
    for (const auto& code : {QStringLiteral("en"), QStringLiteral("zh")})
      t.insert(code, loadLanguage(code));
    return t;
  }();
  return table;
}

std::optional<QString> AppTranslations::currentLocale() { return state().current; }
void AppTranslations::setCurrentLocale(const QString& code) {
  state().current = normalizeCode(code);
}
QString AppTranslations::fallbackLocale() { return state().fallback; }
void AppTranslations::setFallbackLocale(const QString& code) {
  state().fallback = normalizeCode(code);
}
// Puts the fallback back to "en" as well, not just the current locale.
void AppTranslations::resetLocale() { state() = LocaleState{}; }

// Keeps the part before the first underscore or hyphen, in lower case, then maps retired codes:
// "zh_Hans-CN" gives "zh", and "iw-IL" gives "iw", then "he".
QString AppTranslations::normalizeCode(const QString& code) {
  const QString c =
      code.trimmed().section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
  static const QMap<QString, QString> old{{QStringLiteral("iw"), QStringLiteral("he")},
                                          {QStringLiteral("in"), QStringLiteral("id")},
                                          {QStringLiteral("ji"), QStringLiteral("yi")},
                                          {QStringLiteral("jw"), QStringLiteral("jv")},
                                          {QStringLiteral("mo"), QStringLiteral("ro")}};
  return old.value(c, c);
}

QString AppTranslations::currentCode() {
  if (state().current) return *state().current;
  return normalizeCode(Pref::box()->text(Pref::kLan, QStringLiteral("en")));
}

AppTranslations::Map AppTranslations::current() {
  const QString code = currentCode();
  const auto it = keys().constFind(code);
  if (it == keys().cend()) {
    qInfo().noquote() << QStringLiteral("Missing translations for language: ") + code;
    return {};
  }
  return *it;
}

QString AppTranslations::tr(const QString& key) {
  const QString code = currentCode();
  const auto lang = keys().constFind(code);
  if (lang != keys().cend()) {
    const auto hit = lang->constFind(key);
    if (hit != lang->cend()) return *hit;
  }
  const auto fb = keys().constFind(state().fallback);
  if (fb != keys().cend()) {
    const auto hit = fb->constFind(key);
    if (hit != fb->cend()) return *hit;
  }
  return key;
}

QString AppTranslations::tr(const QString& key, const QVariantMap& params) {
  return fill(tr(key), params);
}

QString AppTranslations::fill(QString text, const QVariantMap& params) {
  QStringList names = params.keys();
  // "@hh" must not be eaten by a parameter named "h" before its own turn.
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.size() > b.size(); });
  for (const auto& name : names)
    text.replace(QLatin1Char('@') + name, params.value(name).toString());
  return text;
}

QString AppTranslations::appName() {
  return currentCode() == QStringLiteral("zh") ? QStringLiteral("韦尔摩VPN")
                                               : QStringLiteral("Velmora VPN");
}

QString AppTranslator::translate(const char*, const char* sourceText, const char*, int) const {
  // Qt translates its own messages through here too; one of them can come
  // from opening the store that the lookup itself needs. A nested call gets
  // no translation (Qt keeps its text) instead of recursing without end.
  static thread_local bool busy = false;
  // An empty result tells Qt that there is no translation, so it keeps the source text.
  if (!sourceText || busy) return {};
  busy = true;
  // Clears the flag on each way out, exceptions included; left set, it would stop translation on
  // this thread for good.
  struct Reset {
    ~Reset() { busy = false; }
  } reset;
  const QString key = QString::fromUtf8(sourceText);
  const QString text = AppTranslations::tr(key);
  return text;
}
