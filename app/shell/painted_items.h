#pragma once
// Drawing parts painted with QPainter, so they look the same on every scene
// graph backend (the software one used offscreen included): text filled
// with a left-to-right gradient, and soft shadows behind rounded boxes.

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>

class GradientText : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(double pixelSize READ pixelSize WRITE setPixelSize NOTIFY changed)
  Q_PROPERTY(int weight READ weight WRITE setWeight NOTIFY changed)
  Q_PROPERTY(double letterSpacing READ letterSpacing WRITE setLetterSpacing NOTIFY changed)
  Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY changed)
  Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY changed)
  Q_PROPERTY(double ascent READ ascent NOTIFY changed)

 public:
  explicit GradientText(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QString text() const { return _text; }
  void setText(const QString& t);
  double pixelSize() const { return _pixelSize; }
  void setPixelSize(double s);
  int weight() const { return _weight; }
  void setWeight(int w);
  double letterSpacing() const { return _letterSpacing; }
  void setLetterSpacing(double s);
  QColor startColor() const { return _start; }
  void setStartColor(const QColor& c);
  QColor endColor() const { return _end; }
  void setEndColor(const QColor& c);
  double ascent() const;

 signals:
  void changed();

 private:
  QFont _font() const;
  void _relayout();

  QString _text;
  double _pixelSize = 36;
  int _weight = 900;
  double _letterSpacing = 0;
  QColor _start = Qt::black;
  QColor _end = Qt::black;
};

// Shadows [{color, dx, dy, blur}] of a rounded box of this item's size;
// place it under the box, same geometry. Blur is approximated by layered
// translucent outlines, which is plenty for soft UI shadows.
class SoftShadow : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QVariantList shadows READ shadows WRITE setShadows NOTIFY changed)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY changed)
  // How far the shadows reach beyond the box on each side.
  Q_PROPERTY(double margin READ margin NOTIFY changed)

 public:
  explicit SoftShadow(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QVariantList shadows() const { return _shadows; }
  void setShadows(const QVariantList& s);
  double radius() const { return _radius; }
  void setRadius(double r);
  double margin() const { return _margin; }

 signals:
  void changed();

 private:
  void _grow();
  QVariantList _shadows;
  double _radius = 0;
  double _margin = 0;
};

// A country flag from the flag set, painted clipped to a circle (the set's
// pictures are masked squares, and SVG masks are not drawn by Qt). `code`
// is looked up lower-cased; `available` is false when there is no picture.
class FlagImage : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool available READ available NOTIFY codeChanged)

 public:
  explicit FlagImage(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  QString code() const { return _code; }
  void setCode(const QString& code);
  bool available() const;

 signals:
  void codeChanged();

 private:
  QString _path() const;
  QString _code;
};
