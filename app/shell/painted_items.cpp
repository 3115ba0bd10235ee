/*
 * Paints gradient text, layered soft shadows and round flags. Setters store the new value, work
 * out any size that depends on it, then emit the change signal and ask for a repaint; paint() only
 * reads that stored state. Text is turned into an outline and filled, a shadow is a pile of
 * translucent rounded boxes, and a flag is rendered to an image that then fills an ellipse.
 */
#include "app/shell/painted_items.h"

#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QVariantMap>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "app/shell/app_theme.h"

GradientText::GradientText(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

QFont GradientText::_font() const {
  QFont f(AppTheme::fontFamily());
  // QFont takes whole pixel sizes above 0, so 35.5 becomes 36 and anything below 1 becomes 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(_pixelSize))));
  f.setWeight(static_cast<QFont::Weight>(std::clamp(_weight, 100, 900)));
  f.setLetterSpacing(QFont::AbsoluteSpacing, _letterSpacing);
  return f;
}

double GradientText::ascent() const { return QFontMetricsF(_font()).ascent(); }

void GradientText::_relayout() {
  const QFontMetricsF fm(_font());
  // Rounded up so that the last fraction of a pixel is not cut off: 120.3 gives 121.
  setImplicitWidth(std::ceil(fm.horizontalAdvance(_text)));
  setImplicitHeight(std::ceil(fm.height()));
  emit changed();
  update();
}

void GradientText::setText(const QString& t) {
  if (t == _text) return;
  _text = t;
  _relayout();
}
void GradientText::setPixelSize(double s) {
  if (qFuzzyCompare(s, _pixelSize)) return;
  _pixelSize = s;
  _relayout();
}
void GradientText::setWeight(int w) {
  if (w == _weight) return;
  _weight = w;
  _relayout();
}
void GradientText::setLetterSpacing(double s) {
  // qFuzzyCompare is relative and useless against 0, the default spacing, hence the + 1 on both
  // sides.
  if (qFuzzyCompare(s + 1, _letterSpacing + 1)) return;
  _letterSpacing = s;
  _relayout();
}
void GradientText::setStartColor(const QColor& c) {
  if (c == _start) return;
  _start = c;
  emit changed();
  update();
}
void GradientText::setEndColor(const QColor& c) {
  if (c == _end) return;
  _end = c;
  emit changed();
  update();
}

void GradientText::paint(QPainter* p) {
  const QFont f = _font();
  QPainterPath path;
  // addText places the baseline, so moving down by the ascent puts the top of the line at y = 0.
  path.addText(QPointF(0, QFontMetricsF(f).ascent()), f, _text);
  // Runs across the item's width, not the text's; at least 1 keeps the two ends apart while the
  // item has no width.
  QLinearGradient g(0, 0, std::max(1.0, width()), 0);
  g.setColorAt(0, _start);
  g.setColorAt(1, _end);
  p->setRenderHint(QPainter::Antialiasing);
  p->fillPath(path, g);
}

SoftShadow::SoftShadow(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void SoftShadow::setShadows(const QVariantList& s) {
  _shadows = s;
  _grow();
  emit changed();
  update();
}

void SoftShadow::setRadius(double r) {
  _radius = r;
  emit changed();
  update();
}

// The shadows spill outside the box: the painted area grows by the largest
// blur and offset, and paint() draws the box shifted back into place.
void SoftShadow::_grow() {
  double m = 0;
  for (const auto& v : _shadows) {
    const QVariantMap s = v.toMap();
    // Blur 20 with dx 0 and dy 8 needs 20 + 8 = 28; the largest need among the shadows wins.
    m = std::max(m, s.value(QStringLiteral("blur")).toDouble() +
                        std::max(std::abs(s.value(QStringLiteral("dx")).toDouble()),
                                 std::abs(s.value(QStringLiteral("dy")).toDouble())));
  }
  _margin = m;
}

void SoftShadow::paint(QPainter* p) {
  const double m = _margin;
  // The item must be larger than the box by the margin on each side: 156 wide with margin 28
  // leaves a box 100 wide at x = 28.
  const QRectF box(m, m, width() - 2 * m, height() - 2 * m);
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  for (const auto& v : _shadows) {
    const QVariantMap s = v.toMap();
    const QColor color = s.value(QStringLiteral("color")).value<QColor>();
    const double blur = std::max(0.0, s.value(QStringLiteral("blur")).toDouble());
    const QRectF r = box.translated(s.value(QStringLiteral("dx")).toDouble(),
                                    s.value(QStringLiteral("dy")).toDouble());
    // One ring for every two pixels of blur; blur 0 still draws one, a hard-edged box.
    const int steps = std::max(1, static_cast<int>(std::ceil(blur / 2)));
    // Each ring adds a little alpha; together they approach the colour in
    // the middle and fade to nothing at blur/2 outside the box.
    QColor layer = color;
    // Alpha 0.5 over 10 rings is 0.05 each; stacked they reach 1 - 0.95^10, about 0.40, in the
    // middle.
    layer.setAlphaF(static_cast<float>(color.alphaF() / steps));
    for (int i = steps; i >= 1; --i) {
      // From the largest ring inwards. With blur 20, grow runs from 10 down to 1, so the ring
      // edges go from 5 outside the shifted box to 4 inside it.
      const double grow = blur / 2.0 * i / steps;
      QPainterPath path;
      path.addRoundedRect(
          r.adjusted(-grow + blur / 4, -grow + blur / 4, grow - blur / 4, grow - blur / 4),
          _radius + grow, _radius + grow);
      p->fillPath(path, layer);
    }
  }
}

FlagImage::FlagImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setRenderTarget(QQuickPaintedItem::Image);
}

// "DE" gives ":/assets/generated/flags/de.svg".
QString FlagImage::_path() const {
  return _code.isEmpty() ? QString()
                         : QStringLiteral(":/assets/generated/flags/%1.svg").arg(_code.toLower());
}

bool FlagImage::available() const { return !_code.isEmpty() && QFile::exists(_path()); }

void FlagImage::setCode(const QString& code) {
  if (code == _code) return;
  _code = code;
  emit codeChanged();
  update();
}

void FlagImage::paint(QPainter* painter) {
  if (!available()) return;
  QSvgRenderer svg(_path());
  if (!svg.isValid()) return;
  // Drawn as an ellipse filled with the picture, so the edge is smooth.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Sized in device pixels to stay sharp: 24 wide at ratio 1.5 gives 36.
  QImage picture(QSize(qCeil(width() * dpr), qCeil(height() * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    // Its own block, so that this painter has finished before the picture becomes a brush.
    QPainter p(&picture);
    svg.render(&p, QRectF(0, 0, picture.width(), picture.height()));
  }
  QBrush brush(picture);
  // Brings the device pixels back to item units: 36 picture pixels cover 24 again.
  brush.setTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawEllipse(QRectF(0, 0, width(), height()));
}
