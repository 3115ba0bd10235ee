#pragma once
// The two painters of the home screen's dot world map (QML "DotMapPainter"
// and "PulsePainter", composed by DotWorldMap.qml). The dots repaint only
// when the centre, the colour or the size changes; the pulse on every tick.

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

class DotMapPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString countryCode READ countryCode WRITE setCountryCode NOTIFY countryCodeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double centre READ centre NOTIFY countryCodeChanged)
  Q_PROPERTY(int dotCount READ dotCount NOTIFY painted)

 public:
  explicit DotMapPainter(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QString countryCode() const { return _code; }
  void setCountryCode(const QString& code);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  double centre() const;
  int dotCount() const { return _dotCount; }

 signals:
  void countryCodeChanged();
  void colorChanged();
  void painted();

 private:
  QString _code;
  QColor _color;
  int _dotCount = 0;
};

class PulsePainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString countryCode READ countryCode WRITE setCountryCode NOTIFY countryCodeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
  // False for a country missing from the coordinate table: nothing is drawn.
  Q_PROPERTY(bool hasPoint READ hasPoint NOTIFY countryCodeChanged)
  Q_PROPERTY(QPointF point READ point NOTIFY changed)

 public:
  explicit PulsePainter(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QString countryCode() const { return _code; }
  void setCountryCode(const QString& code);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  double value() const { return _value; }
  void setValue(double v);
  bool hasPoint() const;
  QPointF point() const;

 signals:
  void changed();
  void countryCodeChanged();

 private:
  QString _code;
  QColor _color;
  double _value = 0;
};
