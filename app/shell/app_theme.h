#pragma once
// The appearance (light/dark) and the colour roles for QML ("Theme").
// `darkMode` mirrors the stored "isDarkMode"; every role re-reads the store and
// notifies with darkModeChanged, so bindings redraw on a switch.

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

class AppTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY darkModeChanged)
  Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor accent READ accent NOTIFY darkModeChanged)
  Q_PROPERTY(QColor background READ background NOTIFY darkModeChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor hairline READ hairline NOTIFY darkModeChanged)
  Q_PROPERTY(QColor success READ success NOTIFY darkModeChanged)
  Q_PROPERTY(QColor warning READ warning NOTIFY darkModeChanged)
  Q_PROPERTY(QColor brandGold READ brandGold CONSTANT)
  Q_PROPERTY(QColor errorAccent READ errorAccent CONSTANT)
  Q_PROPERTY(QColor segmentTrack READ segmentTrack NOTIFY darkModeChanged)
  // Theme inputs: surfaces, foreground, dividers, list icons, errors.
  Q_PROPERTY(QColor surface READ secondary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor foreground READ textPrimary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor divider READ tertiary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor listIcon READ textSecondary NOTIFY darkModeChanged)
  Q_PROPERTY(QColor schemeError READ schemeError NOTIFY darkModeChanged)
  Q_PROPERTY(QColor onSchemeError READ onSchemeError NOTIFY darkModeChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY darkModeChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
  Q_PROPERTY(QVariantList cardShadow READ cardShadow NOTIFY darkModeChanged)
  // The main button of the sign-in, sign-up and recovery forms: gold once
  // every field is filled, a muted gold before.
  Q_PROPERTY(QColor authButtonReady READ authButtonReady CONSTANT)
  Q_PROPERTY(QColor authButtonIdle READ authButtonIdle NOTIFY darkModeChanged)
  // The operating system's own light/dark setting (the splash follows it).
  Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)

 public:
  static AppTheme& instance();
  explicit AppTheme(QObject* parent = nullptr);

  bool darkMode() const { return _darkMode; }
  QString mode() const;  // "dark" or "light", from the store
  Q_INVOKABLE void setDarkMode(bool dark);
  // Re-reads the store (after it was reopened or cleared).
  void reload();

  QColor textPrimary() const;
  QColor textSecondary() const;
  QColor accent() const;
  QColor background() const;
  QColor secondary() const;
  QColor tertiary() const;
  QColor hairline() const;
  QColor success() const;
  QColor warning() const;
  QColor brandGold() const;
  QColor errorAccent() const;
  QColor segmentTrack() const;
  QColor schemeError() const;
  QColor onSchemeError() const;
  QColor onPrimary() const;
  QVariantList cardShadow() const;
  QColor authButtonReady() const;
  QColor authButtonIdle() const;

  static QString fontFamily();
  static QString iconFontFamily();
  // Loads the embedded fonts once; returns the families found.
  static QStringList loadFonts();

  Q_INVOKABLE QColor tint(const QColor& color, double opacity = 0.12) const;
  // [{color, dx, dy, blur}], for DropShadow layers.
  Q_INVOKABLE QVariantList glow(const QColor& color, double blur, double opacity, double dy) const;
  Q_INVOKABLE QColor buttonLabelColor(const QColor& textColor, const QColor& fill) const;
  Q_INVOKABLE double luminance(const QColor& color) const;
  Q_INVOKABLE QColor withAlpha(const QColor& color, double alpha) const;

  // How the brand name is drawn: {word, suffix, gap}. A name longer than 3
  // characters ending in "VPN" splits into the trimmed word and "VPN" with a
  // gap of 4 after Chinese script, else 10; anything else is one word.
  Q_INVOKABLE static QVariantMap brandParts(const QString& name);

  bool systemDark() const;
  // Tests and screenshots pin the system appearance; nullopt = ask the system.
  void setSystemDarkOverride(std::optional<bool> dark);

 signals:
  void darkModeChanged();
  void systemDarkChanged();

 private:
  bool _darkMode = false;
  std::optional<bool> _systemDarkOverride;
};
