/*
 * Turns HTML and an optional title into styled text that flows around an empty box at the top left
 * and has clickable links. New text or colours run _convert(), which refills the paragraphs and
 * the link list and then calls _layout(); a new box size or item width needs just _layout(). That
 * builds a fresh QTextDocument, which painting, hit testing and the implicit height rely on. A
 * link travels through the document as its index in the link list, so both must come from the same
 * conversion.
 */
#include "app/helpers/flow_text.h"

#include <QAbstractTextDocumentLayout>
#include <algorithm>
#include <cmath>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>

namespace {

constexpr double kContentSize = 13.5;
constexpr double kContentLineHeight = 1.6;
constexpr double kTitleSize = 17;
constexpr double kTitleLineHeight = 1.35;

// Sizes are pixels; the document lays out at 96 dots per inch, so that
// fractional sizes (13.5) survive as point sizes.
double points(double pixels) { return pixels * 72.0 / 96.0; }

// Static because the layout keeps the pointer: the device has to outlive each document that
// measures with it.
QPaintDevice* layoutDevice() {
  static QImage device(1, 1, QImage::Format_ARGB32_Premultiplied);
  return &device;
}

// A piece's own size, weight and colour win over the paragraph's root, then come the defaults.
// Italic, underline and strike-out add up, so a piece cannot switch off what the root turns on.
// With no size in either, 13.5 pixels become 10.125 points.
QTextCharFormat charFormat(const SpanStyle& root, const SpanStyle& s, int link) {
  QTextCharFormat f;
  f.setFontPointSize(points(s.size.value_or(root.size.value_or(kContentSize))));
  f.setFontWeight(s.weight.value_or(root.weight.value_or(400)));
  f.setFontItalic(s.italic || root.italic);
  f.setFontUnderline(s.underline || root.underline);
  f.setFontStrikeOut(s.lineThrough || root.lineThrough);
  const auto color = s.color ? s.color : root.color;
  if (color) f.setForeground(*color);
  if (s.background) f.setBackground(*s.background);
  if (!s.family.isEmpty()) {
    f.setFontFamilies(QStringList{s.family});
    f.setFontStyleHint(QFont::Monospace);
    f.setFontFixedPitch(true);
  }
  if (link >= 0) {
    f.setAnchor(true);
    f.setAnchorHref(QString::number(link));
  }
  return f;
}

QTextBlockFormat blockFormat(const SpanParagraph& p) {
  QTextBlockFormat f;
  f.setAlignment(p.alignment.value_or(Qt::AlignLeft));
  f.setTextIndent(p.firstLineIndent);
  f.setLeftMargin(p.leftMargin);
  f.setRightMargin(p.rightMargin);
  f.setTopMargin(0);
  f.setBottomMargin(p.bottomMargin);
  if (p.root.lineHeight > 0) {
    double largest = p.root.size.value_or(kContentSize);
    // A piece without a size counts as the largest so far. Root 13.5 with a 20 pixel piece at line
    // height 1.6 gives each line of the paragraph at least 32 pixels instead of 21.6.
    for (const auto& piece : p.pieces) largest = std::max(largest, piece.style.size.value_or(largest));
    f.setLineHeight(largest * p.root.lineHeight, QTextBlockFormat::MinimumHeight);
  }
  return f;
}

}  // namespace

FlowText::FlowText(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptHoverEvents(true);
  setAntialiasing(true);
}

FlowText::~FlowText() { _links.clear(); }

void FlowText::setHtml(const QString& html) {
  if (html == _html) return;
  _html = html;
  emit contentChanged();
  _convert();
}

void FlowText::setTitle(const QString& title) {
  if (title == _title) return;
  _title = title;
  emit contentChanged();
  _convert();
}

void FlowText::setFloatWidth(qreal w) {
  if (qFuzzyCompare(w, _floatWidth)) return;
  _floatWidth = w;
  emit contentChanged();
  _layout();
}

void FlowText::setFloatHeight(qreal h) {
  if (qFuzzyCompare(h, _floatHeight)) return;
  _floatHeight = h;
  emit contentChanged();
  _layout();
}

// The colour goes into the paragraphs during conversion, so a new one needs the HTML converted
// again, not just a repaint.
void FlowText::setTextColor(const QColor& c) {
  if (c == _textColor) return;
  _textColor = c;
  emit contentChanged();
  _convert();
}

void FlowText::setLinkColor(const QColor& c) {
  if (c == _linkColor) return;
  _linkColor = c;
  emit contentChanged();
  _convert();
}

void FlowText::_convert() {
  // The previous conversion's link handlers go first.
  _links.clear();
  SpanStyle base;
  base.size = kContentSize;
  base.lineHeight = kContentLineHeight;
  base.color = _textColor;
  _paragraphs = HtmlToSpans(base, &_links, _linkColor).convert(_html);
  if (!_title.isEmpty()) {
    SpanParagraph title;
    title.root.size = kTitleSize;
    title.root.weight = 800;
    title.root.lineHeight = kTitleLineHeight;
    title.root.color = _textColor;
    title.pieces.append({_title, SpanStyle{}, -1});
    title.rightMargin = 26;
    title.bottomMargin = 10;
    _paragraphs.prepend(title);
  }
  _layout();
}

void FlowText::_layout() {
  _doc = std::make_unique<QTextDocument>();
  _doc->documentLayout()->setPaintDevice(layoutDevice());
  _doc->setDocumentMargin(0);
  _doc->setDefaultFont(QGuiApplication::font());
  // Before the item has a width nothing wraps to one, and the ideal width becomes the implicit
  // width below.
  _doc->setTextWidth(width() > 0 ? width() : -1);
  QTextCursor cursor(_doc.get());
  const bool floated = _floatWidth > 0 && _floatHeight > 0;
  if (floated) {
    // The document's first block sits above the frame; make it take no room.
    QTextBlockFormat none;
    none.setLineHeight(0, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(none);
    QTextFrameFormat box;
    box.setPosition(QTextFrameFormat::FloatLeft);
    box.setBorder(0);
    box.setPadding(0);
    box.setMargin(0);
    // The layout leaves no gap beside a float: the gaps are part of the box.
    box.setWidth(_floatWidth + kFloatGapAfter);
    box.setHeight(_floatHeight + kFloatGapBelow);
    cursor.insertFrame(box);
    // insertFrame() leaves the cursor inside the box; the text has to start in the block after it.
    cursor = _doc->rootFrame()->lastCursorPosition();
  }
  bool first = true;
  for (const SpanParagraph& p : _paragraphs) {
    // The block already there takes the first paragraph; inserting another would leave an empty
    // one on top.
    if (first) {
      cursor.setBlockFormat(blockFormat(p));
      first = false;
    } else {
      cursor.insertBlock(blockFormat(p));
    }
    for (const SpanPiece& piece : p.pieces) {
      QString text = piece.text;
      // insertText() would start a new block at a line feed; the separator breaks the line within
      // the paragraph, so its indent and bottom margin apply once.
      text.replace(QLatin1Char('\n'), QChar::LineSeparator);
      cursor.insertText(text, charFormat(p.root, piece.style, piece.link));
    }
  }
  qreal height = _doc->size().height();
  // Text shorter than the box must not make the item shorter than the box and its gap.
  if (floated) height = std::max(height, _floatHeight + kFloatGapBelow);
  setImplicitHeight(std::ceil(height));
  if (width() <= 0) setImplicitWidth(std::ceil(_doc->idealWidth()));
  update();
  emit laidOut();
}

void FlowText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // Setting the implicit height can change the item's height and come back here, so only a new
  // width lays out again.
  if (!qFuzzyCompare(newGeometry.width(), oldGeometry.width())) _layout();
}

QString FlowText::plainText() const {
  QStringList out;
  for (const auto& p : _paragraphs) out.append(p.text());
  return out.join(QLatin1Char('\n'));
}

QString FlowText::linkAt(qreal x, qreal y) const {
  if (!_doc) return {};
  bool ok = false;
  const int index = _doc->documentLayout()->anchorAt(QPointF(x, y)).toInt(&ok);
  if (!ok || index < 0 || index >= _links.size()) return {};
  return _links.at(index);
}

void FlowText::paint(QPainter* painter) {
  if (!_doc) return;
  painter->setRenderHint(QPainter::TextAntialiasing);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette.setColor(QPalette::Text, _textColor);
  _doc->documentLayout()->draw(painter, context);
}

void FlowText::mousePressEvent(QMouseEvent* event) {
  _pressedLink = linkAt(event->position().x(), event->position().y());
  if (_pressedLink.isEmpty()) {
    // Off a link the press is passed on to whatever lies beneath, and no release follows here.
    event->ignore();
    return;
  }
  event->accept();
}

void FlowText::mouseReleaseEvent(QMouseEvent* event) {
  const QString link = linkAt(event->position().x(), event->position().y());
  // A press on one address released on another, or off the links, activates nothing.
  if (!link.isEmpty() && link == _pressedLink) emit linkActivated(link);
  _pressedLink.clear();
}

void FlowText::hoverMoveEvent(QHoverEvent* event) {
  if (linkAt(event->position().x(), event->position().y()).isEmpty()) {
    unsetCursor();
  } else {
    setCursor(Qt::PointingHandCursor);
  }
}
