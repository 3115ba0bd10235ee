/*
 * Turns colour roles into QColor values by choosing between a dark and a light hex string. The
 * overloads that take a flag use the caller's choice, while those without it read the stored
 * preference on each call, so a caller sees a changed appearance only by asking again. Shadows,
 * tints and button colours are worked out from the same flag and roles.
 */
#include "app/shell/constants.h"

#include <algorithm>
#include <cmath>

#include "app/store/pref.h"

namespace AppColors {
namespace {
bool dark() { return Pref::isDarkMode(); }
QColor pick(bool dark, const char* darkHex, const char* lightHex) {
  return QColor(QString::fromLatin1(dark ? darkHex : lightHex));
}
QColor pick(const char* darkHex, const char* lightHex) { return pick(dark(), darkHex, lightHex); }
}  // namespace

QColor textPrimary(bool dark) { return pick(dark, "#F3F5F8", "#141925"); }
QColor textSecondary(bool dark) { return pick(dark, "#8E96A6", "#5E677A"); }
QColor background(bool dark) { return pick(dark, "#101217", "#ECEFF5"); }
QColor secondary(bool dark) { return pick(dark, "#1A1D24", "#FFFFFF"); }
QColor textPrimary() { return textPrimary(dark()); }
QColor textSecondary() { return textSecondary(dark()); }
QColor accent() { return pick("#F2BF45", "#A2750B"); }
QColor background() { return background(dark()); }
QColor secondary() { return secondary(dark()); }
QColor tertiary() { return pick("#272B34", "#DCE1EA"); }
QColor hairline() { return pick("#232730", "#E6E9F0"); }
QColor success() { return pick("#4CD38A", "#22A06B"); }
QColor warning() { return pick("#F5A524", "#E67E22"); }
QColor brandGold() { return QColor(QStringLiteral("#D6A21E")); }
QColor errorAccent() { return QColor(QStringLiteral("#FF5252")); }
QColor segmentTrack() { return pick("#272B34", "#DFE4EC"); }

QColor tint(const QColor& color, double opacity) {
  QColor c = color;
  // The clamp keeps alpha within 0 to 1: in the dark appearance 0.12 becomes 0.18 and 0.97 stops
  // at 1. Any alpha the colour already had is replaced.
  c.setAlphaF(static_cast<float>(std::clamp(opacity + (dark() ? 0.06 : 0.0), 0.0, 1.0)));
  return c;
}

QList<Shadow> glow(const QColor& color, double blur, double opacity, double dy) {
  QColor c = color;
  // Dark scales the glow down, so an opacity of 0.5 is drawn at 0.3.
  c.setAlphaF(static_cast<float>(std::clamp(opacity * (dark() ? 0.6 : 1.0), 0.0, 1.0)));
  return {Shadow{c, 0, dy, blur}};
}

QList<Shadow> cardShadow() {
  if (dark()) return {};
  QColor a(QStringLiteral("#1B2740"));
  QColor b = a;
  a.setAlphaF(0.06f);
  b.setAlphaF(0.09f);
  return {Shadow{a, 0, 1, 3}, Shadow{b, 0, 8, 22}};
}

double luminance(const QColor& color) {
  // Undoes the sRGB curve, because the weights below hold only for linear light: a channel at 0.5
  // counts as about 0.21.
  auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  const QColor c = color.toRgb();
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor buttonLabelColor(const QColor& textColor, const QColor& fill) {
  // rgb() leaves alpha out, so a translucent white also counts as white.
  const bool white = textColor.toRgb().rgb() == QColor(Qt::white).rgb();
  if (white && luminance(fill) > 0.6) return textPrimary();
  return textColor;
}

QColor authButtonColor(bool ready) {
  const QColor gold = brandGold();
  if (ready) return gold;
  const double a = dark() ? 0.35 : 0.45;
  const QColor under = secondary();
  // Blends into an opaque colour, so the result does not depend on what lies behind the button.
  // Red in light is 214 * 0.45 + 255 * 0.55 = 236.55, rounded to 237.
  auto mix = [a](int over, int base) {
    return static_cast<int>(std::lround(over * a + base * (1 - a)));
  };
  return QColor(mix(gold.red(), under.red()), mix(gold.green(), under.green()),
                mix(gold.blue(), under.blue()));
}

}  // namespace AppColors
