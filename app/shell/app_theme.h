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
  // Fixed hues of icon chips and illustrations, the same in both appearances.
  Q_PROPERTY(QColor slate READ slate CONSTANT)
  Q_PROPERTY(QColor teal READ teal CONSTANT)
  Q_PROPERTY(QColor pink READ pink CONSTANT)
  Q_PROPERTY(QColor blue READ blue CONSTANT)
  Q_PROPERTY(QColor amber READ amber CONSTANT)
  Q_PROPERTY(QColor indigo READ indigo CONSTANT)
  Q_PROPERTY(QColor cyan READ cyan CONSTANT)
  // The profile card's gold gradient and the dark gold of text on white.
  Q_PROPERTY(QColor goldLight READ goldLight CONSTANT)
  Q_PROPERTY(QColor goldDeep READ goldDeep CONSTANT)
  Q_PROPERTY(QColor goldInk READ goldInk CONSTANT)
  // The consent dialog's badge: a blue mark on a pale blue disc.
  Q_PROPERTY(QColor info READ info CONSTANT)
  Q_PROPERTY(QColor infoTint READ infoTint CONSTANT)
  // What dims the window under a modal dialog or sheet.
  Q_PROPERTY(QColor scrim READ scrim CONSTANT)
  // The message bar's floating surface.
  Q_PROPERTY(QColor snackbar READ snackbar CONSTANT)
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

  static QColor slate();
  static QColor teal();
  static QColor pink();
  static QColor blue();
  static QColor amber();
  static QColor indigo();
  static QColor cyan();
  static QColor goldLight();
  static QColor goldDeep();
  static QColor goldInk();
  static QColor info();
  static QColor infoTint();
  static QColor snackbar();
  static QColor scrim();

  // The splash and the brand name in a given appearance (the splash
  // follows the system's, not the stored one): the page, the logo's card,
  // the muted lines, and the name's gradient ends and its suffix.
  Q_INVOKABLE static QColor splashBackground(bool dark);
  Q_INVOKABLE static QColor splashCard(bool dark);
  Q_INVOKABLE static QColor splashMuted(bool dark);
  Q_INVOKABLE static QColor brandNameStart(bool dark);
  Q_INVOKABLE static QColor brandNameEnd(bool dark);
  Q_INVOKABLE static QColor brandNameInk(bool dark);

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
