#pragma once
// Colour roles of the two appearances. Each role is read from the stored
// appearance flag ("isDarkMode") at the moment it is asked for.

#include <QColor>
#include <QList>

namespace AppColors {

struct Shadow {
  QColor color;
  double dx = 0;
  double dy = 0;
  double blur = 0;
};

QColor textPrimary();
QColor textSecondary();
QColor accent();
QColor background();
QColor secondary();
QColor tertiary();
QColor hairline();
QColor success();
QColor warning();
QColor brandGold();
QColor errorAccent();  // the red of error bars and error borders
QColor segmentTrack();
// The same roles for a given appearance (the splash follows the system's).
QColor textPrimary(bool dark);
QColor textSecondary(bool dark);
QColor background(bool dark);
QColor secondary(bool dark);

// `color` at `opacity`, plus 0.06 in the dark appearance.
QColor tint(const QColor& color, double opacity = 0.12);
QList<Shadow> glow(const QColor& color, double blur, double opacity, double dy);
QList<Shadow> cardShadow();

// Relative luminance (sRGB, 0 black .. 1 white).
double luminance(const QColor& color);
// The button label rule: white on a fill lighter than 0.6 becomes textPrimary.
QColor buttonLabelColor(const QColor& textColor, const QColor& fill);
// The main button of the account forms: the brand gold when the form is
// ready, else the gold at 35 % (dark) or 45 % (light) over the card surface.
QColor authButtonColor(bool ready);

}  // namespace AppColors
