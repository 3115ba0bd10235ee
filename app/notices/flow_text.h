#pragma once
// Text that flows around a floated box at its top-left corner: the notice
// title, then the notice HTML converted by HtmlToSpans, laid out line by line
// with Qt's text layout (a list item beside the box keeps its indent from
// the box's edge). The box itself (the
// video) is a sibling item laid over the space this item leaves free:
//
//   FlowText { id: t; width: ...; floatWidth: w; floatHeight: h; title: ...; html: ... }
//   Item { x: t.x; y: t.y; width: w; height: h }   // the floated video
//
// The box keeps 12 units free after it and 8 below. Links are drawn in
// `linkColor` with a hand pointer and emit linkActivated(address) when
// clicked. The item's implicit height follows its width and content.

#include <QColor>
#include <QQuickPaintedItem>
#include <QStringList>
#include <memory>

#include "app/notices/html_to_spans.h"

class QTextLayout;

class FlowText : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString html READ html WRITE setHtml NOTIFY contentChanged)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY contentChanged)
  Q_PROPERTY(qreal floatWidth READ floatWidth WRITE setFloatWidth NOTIFY contentChanged)
  Q_PROPERTY(qreal floatHeight READ floatHeight WRITE setFloatHeight NOTIFY contentChanged)
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY contentChanged)
  Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY contentChanged)
  Q_PROPERTY(QString plainText READ plainText NOTIFY laidOut)
  Q_PROPERTY(int paragraphCount READ paragraphCount NOTIFY laidOut)
  Q_PROPERTY(QStringList links READ links NOTIFY laidOut)

 public:
  static constexpr double kFloatGapAfter = 12;
  static constexpr double kFloatGapBelow = 8;

  explicit FlowText(QQuickItem* parent = nullptr);
  ~FlowText() override;

  QString html() const { return _html; }
  void setHtml(const QString& html);
  QString title() const { return _title; }
  void setTitle(const QString& title);
  qreal floatWidth() const { return _floatWidth; }
  void setFloatWidth(qreal w);
  qreal floatHeight() const { return _floatHeight; }
  void setFloatHeight(qreal h);
  QColor textColor() const { return _textColor; }
  void setTextColor(const QColor& c);
  QColor linkColor() const { return _linkColor; }
  void setLinkColor(const QColor& c);

  QString plainText() const;
  int paragraphCount() const { return static_cast<int>(_paragraphs.size()); }
  QStringList links() const { return _links; }
  // The link address under a point of the item, or "" (tests, hover).
  Q_INVOKABLE QString linkAt(qreal x, qreal y) const;

  void paint(QPainter* painter) override;

 signals:
  void contentChanged();
  void laidOut();
  void linkActivated(const QString& address);

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;

 private:
  void _convert();
  void _layout();

  // One paragraph laid out: lines placed around the float, drawn at `top`.
  struct Laid {
    std::shared_ptr<QTextLayout> layout;
    QList<int> links;  // per character: link index or -1
    qreal top = 0;
    qreal bottom = 0;
  };

  QString _html;
  QString _title;
  qreal _floatWidth = 0;
  qreal _floatHeight = 0;
  QColor _textColor = Qt::black;
  QColor _linkColor = QColor(0xA2, 0x75, 0x0B);
  QList<SpanParagraph> _paragraphs;
  QStringList _links;  // the link handlers of the current conversion
  QList<Laid> _laid;
  QString _pressedLink;
};
