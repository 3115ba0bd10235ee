/*
 * Serves QML the colours, fonts and light or dark state of the app. The stored flag behind Pref
 * decides the appearance, and most colour roles are forwarded to AppColors; _darkMode is a copy
 * that backs the darkMode property and tells a real switch from a repeated one. A switch writes
 * the store, then signals, and bindings fetch their colours again. The system's own appearance is
 * a separate path with its own signal and leaves the stored flag alone.
 */
#include "app/shell/app_theme.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QSettings>
#include <QVariantMap>

#include <algorithm>

#include "app/shell/constants.h"
#include "app/store/pref.h"

namespace {
// QML reads these entries by key, so the key names are part of the interface.
QVariantList shadowsToVariant(const QList<AppColors::Shadow>& list) {
  QVariantList out;
  for (const auto& s : list) {
    out.append(QVariantMap{{QStringLiteral("color"), s.color},
                           {QStringLiteral("dx"), s.dx},
                           {QStringLiteral("dy"), s.dy},
                           {QStringLiteral("blur"), s.blur}});
  }
  return out;
}
}  // namespace

AppTheme& AppTheme::instance() {
  // Allocated with new, so static teardown at exit runs no destructor on it when Qt may already be
  // gone.
  static AppTheme* t = new AppTheme();
  return *t;
}

// The flag is copied when instance() is first called; if the store changes behind it later,
// reload() is needed.
AppTheme::AppTheme(QObject* parent) : QObject(parent), _darkMode(Pref::isDarkMode()) {}

QString AppTheme::mode() const {
  return Pref::isDarkMode() ? QStringLiteral("dark") : QStringLiteral("light");
}

void AppTheme::setDarkMode(bool dark) {
  // The store comes first: handlers of darkModeChanged read their colours through it and would
  // otherwise get the old ones.
  Pref::setIsDarkMode(dark);
  const bool changed = _darkMode != dark;
  _darkMode = dark;
  if (changed) emit darkModeChanged();
}

void AppTheme::reload() {
  _darkMode = Pref::isDarkMode();
  // Signals even when the flag is unchanged, so bound roles are read again in any case.
  emit darkModeChanged();
}

QColor AppTheme::textPrimary() const { return AppColors::textPrimary(); }
QColor AppTheme::textSecondary() const { return AppColors::textSecondary(); }
QColor AppTheme::accent() const { return AppColors::accent(); }
QColor AppTheme::background() const { return AppColors::background(); }
QColor AppTheme::secondary() const { return AppColors::secondary(); }
QColor AppTheme::tertiary() const { return AppColors::tertiary(); }
QColor AppTheme::hairline() const { return AppColors::hairline(); }
QColor AppTheme::success() const { return AppColors::success(); }
QColor AppTheme::warning() const { return AppColors::warning(); }
QColor AppTheme::brandGold() const { return AppColors::brandGold(); }
QColor AppTheme::errorAccent() const { return AppColors::errorAccent(); }
QColor AppTheme::segmentTrack() const { return AppColors::segmentTrack(); }
QColor AppTheme::schemeError() const {
  // A light red for dark mode and a deep red for light; onSchemeError() pairs them with black and
  // white.
  return QColor(QString::fromLatin1(Pref::isDarkMode() ? "#CF6679" : "#B00020"));
}
QColor AppTheme::onSchemeError() const {
  return Pref::isDarkMode() ? QColor(Qt::black) : QColor(Qt::white);
}
QColor AppTheme::onPrimary() const {
  return Pref::isDarkMode() ? QColor(Qt::black) : QColor(Qt::white);
}
QColor AppTheme::slate() { return QColor(QStringLiteral("#64748B")); }
QColor AppTheme::teal() { return QColor(QStringLiteral("#14B8A6")); }
QColor AppTheme::pink() { return QColor(QStringLiteral("#EC4899")); }
QColor AppTheme::blue() { return QColor(QStringLiteral("#3B82F6")); }
QColor AppTheme::amber() { return QColor(QStringLiteral("#F59E0B")); }
QColor AppTheme::indigo() { return QColor(QStringLiteral("#6366F1")); }
QColor AppTheme::cyan() { return QColor(QStringLiteral("#06B6D4")); }
QColor AppTheme::goldLight() { return QColor(QStringLiteral("#E2B43A")); }
QColor AppTheme::goldDeep() { return QColor(QStringLiteral("#C48F14")); }
QColor AppTheme::goldInk() { return QColor(QStringLiteral("#A2750B")); }
QColor AppTheme::info() { return QColor(QStringLiteral("#1E88E5")); }
QColor AppTheme::infoTint() { return QColor(QStringLiteral("#E3F2FD")); }
QColor AppTheme::snackbar() { return QColor(QStringLiteral("#323846")); }
// Black at 55 percent opacity, so what lies beneath stays visible.
QColor AppTheme::scrim() { return QColor::fromRgbF(0, 0, 0, 0.55f); }
QColor AppTheme::splashBackground(bool dark) { return AppColors::background(dark); }
QColor AppTheme::splashCard(bool dark) { return AppColors::secondary(dark); }
QColor AppTheme::splashMuted(bool dark) { return AppColors::textSecondary(dark); }
QColor AppTheme::brandNameStart(bool dark) {
  return QColor(QString::fromLatin1(dark ? "#3DA9FF" : "#0A84E8"));
}
QColor AppTheme::brandNameEnd(bool dark) {
  return QColor(QString::fromLatin1(dark ? "#5FE3FF" : "#19C6F2"));
}
QColor AppTheme::brandNameInk(bool dark) {
  // Passing false asks for the light text colour explicitly, so the stored mode plays no part.
  return dark ? QColor(QStringLiteral("#EEF2F8")) : AppColors::textPrimary(false);
}
QVariantList AppTheme::cardShadow() const { return shadowsToVariant(AppColors::cardShadow()); }

QString AppTheme::fontFamily() { return QStringLiteral("Montserrat"); }
QString AppTheme::iconFontFamily() { return QStringLiteral("Material Icons"); }

QStringList AppTheme::loadFonts() {
  // The initialiser runs on the first call only and its result is kept, even when empty.
  // QFontDatabase needs a QGuiApplication, so that call must come after the application object is
  // made.
  static QStringList families = [] {
    QStringList found;
    QDirIterator it(QStringLiteral(":/assets/generated/fonts"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const int id = QFontDatabase::addApplicationFont(it.next());
      // A negative id means the file could not be loaded as a font; it is skipped.
      if (id >= 0) found << QFontDatabase::applicationFontFamilies(id);
    }
    // Several files, such as the weights of one typeface, can report the same family.
    found.removeDuplicates();
    return found;
  }();
  return families;
}

QColor AppTheme::tint(const QColor& color, double opacity) const {
  return AppColors::tint(color, opacity);
}

QVariantList AppTheme::glow(const QColor& color, double blur, double opacity, double dy) const {
  return shadowsToVariant(AppColors::glow(color, blur, opacity, dy));
}

QColor AppTheme::buttonLabelColor(const QColor& textColor, const QColor& fill) const {
  return AppColors::buttonLabelColor(textColor, fill);
}

QColor AppTheme::authButtonReady() const { return AppColors::authButtonColor(true); }
QColor AppTheme::authButtonIdle() const { return AppColors::authButtonColor(false); }

double AppTheme::luminance(const QColor& color) const { return AppColors::luminance(color); }

QColor AppTheme::withAlpha(const QColor& color, double alpha) const {
  // The argument stays unchanged, and the new alpha replaces the old one instead of being
  // multiplied with it.
  QColor c = color;
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

QVariantMap AppTheme::brandParts(const QString& name) {
  // "Velmora VPN" gives the word "Velmora" and a gap of 10; "VPN" alone fails the length test and
  // stays one word.
  if (name.size() > 3 && name.endsWith(QStringLiteral("VPN"))) {
    const QString word = name.left(name.size() - 3).trimmed();
    // One character above U+2E80 is enough for the narrow gap, and the range also takes in kana
    // and Hangul.
    const bool cjk =
        std::any_of(word.begin(), word.end(), [](QChar c) { return c.unicode() > 0x2E80; });
    return {{QStringLiteral("word"), word},
            {QStringLiteral("suffix"), QStringLiteral("VPN")},
            {QStringLiteral("gap"), cjk ? 4 : 10}};
  }
  return {{QStringLiteral("word"), name},
          {QStringLiteral("suffix"), QString()},
          {QStringLiteral("gap"), 0}};
}

bool AppTheme::systemDark() const {
  // The pinned value wins over the environment variable, and that over the system.
  if (_systemDarkOverride) return *_systemDarkOverride;
  // When the variable is set, "1" means dark and other text means light.
  if (const QString env = qEnvironmentVariable("VELMORA_SYSTEM_DARK"); !env.isEmpty())
    return env == QStringLiteral("1");
#ifdef Q_OS_WIN
  QSettings personalize(
      QStringLiteral(
          "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
      QSettings::NativeFormat);
  // The value states that apps use the light theme, so 0 means dark; a missing value counts as 1,
  // light.
  return personalize.value(QStringLiteral("AppsUseLightTheme"), 1).toInt() == 0;
#else
  // The palette belongs to QGuiApplication, so a console program, or a call before the application
  // exists, gets light.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  // Lightness runs from 0 to 255, so a window colour in the darker half counts as dark.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
#endif
}

void AppTheme::setSystemDarkOverride(std::optional<bool> dark) {
  // systemDark() works out its answer on each call, so the signal only makes bindings ask again.
  _systemDarkOverride = dark;
  emit systemDarkChanged();
}
