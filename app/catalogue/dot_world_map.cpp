/*
 * Two painted items that take their geometry from `dotgrid` and hold only what QML sets. Both
 * derive the map's centre from their own country code, so they need the same code and size to line
 * up. Setters ignore unchanged values, then notify bindings and schedule a repaint with `update`.
 */
#include "app/catalogue/dot_world_map.h"

#include <QPainter>

#include "app/catalogue/dot_grid.h"

DotMapPainter::DotMapPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void DotMapPainter::setCountryCode(const QString& code) {
  // Case does not affect the centre, so a change of case alone is dropped and the old spelling
  // stays.
  if (code.toUpper() == _code.toUpper()) return;
  const double before = centre();
  _code = code;
  emit countryCodeChanged();
  // Codes can share a centre, such as GB and UK, or two unknown ones; then bindings are told but
  // the dots are not redrawn.
  if (centre() != before) update();
}

void DotMapPainter::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit colorChanged();
  update();
}

double DotMapPainter::centre() const { return dotgrid::centreFor(_code).longitude; }

void DotMapPainter::paint(QPainter* painter) {
  const QSizeF size(width(), height());
  const double r = dotgrid::dotRadius(size);
  const QList<QPointF> dots = dotgrid::dots(size, centre());
  painter->setPen(Qt::NoPen);
  for (const QPointF& p : dots) {
    QColor c = _color;
    // The fade scales the colour's own alpha; dots that round to fully transparent are skipped.
    c.setAlphaF(_color.alphaF() * dotgrid::fade(p.y(), size.height()));
    if (c.alpha() == 0) continue;
    painter->setBrush(c);
    painter->drawEllipse(p, r, r);
  }
  // Counts every dot in the list, including those skipped as transparent.
  _dotCount = static_cast<int>(dots.size());
  emit painted();
}

PulsePainter::PulsePainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // `point` depends on the size, so its bindings must be told as well.
  connect(this, &QQuickItem::widthChanged, this, [this] {
    emit changed();
    update();
  });
  connect(this, &QQuickItem::heightChanged, this, [this] {
    emit changed();
    update();
  });
}

void PulsePainter::setCountryCode(const QString& code) {
  if (code == _code) return;
  _code = code;
  emit countryCodeChanged();
  emit changed();
  update();
}

void PulsePainter::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit changed();
  update();
}

void PulsePainter::setValue(double v) {
  if (v == _value) return;
  _value = v;
  emit changed();
  update();
}

bool PulsePainter::hasPoint() const { return dotgrid::centreFor(_code).point.has_value(); }

QPointF PulsePainter::point() const {
  // Without a point QML gets (-1, -1); `hasPoint` tells the cases apart.
  return dotgrid::pulsePoint(QSizeF(width(), height()), _code).value_or(QPointF(-1, -1));
}

void PulsePainter::paint(QPainter* painter) {
  const auto p = dotgrid::pulsePoint(QSizeF(width(), height()), _code);
  if (!p) return;
  const double fade = dotgrid::fade(p->y(), height());
  painter->setPen(Qt::NoPen);
  auto circle = [&](double radius, double opacity) {
    QColor c = _color;
    // Replaces the colour's own alpha, unlike the dots.
    c.setAlphaF(opacity * fade);
    painter->setBrush(c);
    painter->drawEllipse(*p, radius, radius);
  };
  // As the value goes from 0 to 1 the ring grows from radius 6 to 24 and fades from 0.45 to 0; at
  // 0.5 it has radius 15 and opacity 0.225. The two inner circles stay constant.
  circle(18 * _value + 6, (1 - _value) * 0.45);
  circle(7, 0.25);
  circle(4, 1.0);
}
