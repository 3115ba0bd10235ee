/*
 * Lays out a title and converted notice HTML line by line around a box in the top-left corner,
 * then paints the lines and finds the link under a point. New text or colours go through
 * _convert(), which rebuilds the paragraphs and the link list and ends in _layout(); a change of
 * the box or of the item's width needs _layout() alone. _layout() fills _laid, which paint() and
 * linkAt() read. The link numbers in _laid index _links, so both must come from the same
 * conversion.
 */
#include "app/notices/flow_text.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kContentSize = 13.5;
constexpr double kContentLineHeight = 1.6;
constexpr double kTitleSize = 17;
constexpr double kTitleLineHeight = 1.35;
// A line narrower than this beside the box moves below it instead.
constexpr double kNarrowestLine = 48;

// The span's own size wins, then the paragraph's, then 13.5. The title relies on this: its piece
// has an empty style and takes 17 from its root.
double sizeOf(const SpanStyle& root, const SpanStyle& s) {
  return s.size.value_or(root.size.value_or(kContentSize));
}

// Sizes are pixels; as point sizes at 96 dots per inch they keep their
// fractions (13.5).
QFont fontFor(const SpanStyle& root, const SpanStyle& s) {
  QFont f = QGuiApplication::font();
  f.setPointSizeF(sizeOf(root, s) * 72.0 / 96.0);
  f.setWeight(static_cast<QFont::Weight>(s.weight.value_or(root.weight.value_or(400))));
  f.setItalic(s.italic || root.italic);
  f.setUnderline(s.underline || root.underline);
  f.setStrikeOut(s.lineThrough || root.lineThrough);
  if (!s.family.isEmpty()) {
    f.setFamilies({s.family});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
  }
  return f;
}

QTextCharFormat charFormat(const SpanStyle& root, const SpanStyle& s) {
  QTextCharFormat f;
  f.setFont(fontFor(root, s), QTextCharFormat::FontPropertiesAll);
  const auto color = s.color ? s.color : root.color;
  if (color) f.setForeground(*color);
  if (s.background) f.setBackground(*s.background);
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
  // Sent before the conversion, so a handler still sees the old paragraphs; whoever needs
  // plainText or links listens to laidOut, which _layout() sends last.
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
  // The colours are written into the pieces, which is why a colour change has to convert again and
  // not just repaint.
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
  _laid.clear();
  const qreal width = this->width() > 0 ? this->width() : 320;
  const bool floated = _floatWidth > 0 && _floatHeight > 0;
  const qreal floatRight = floated ? _floatWidth + kFloatGapAfter : 0;
  const qreal floatBottom = floated ? _floatHeight + kFloatGapBelow : 0;
  qreal y = 0;
  for (const SpanParagraph& p : _paragraphs) {
    Laid laid;
    laid.top = y;
    QString text;
    QList<QTextLayout::FormatRange> formats;
    QList<qreal> sizes;  // per character, for the line heights
    for (const SpanPiece& piece : p.pieces) {
      QString t = piece.text;
      // One character replaces one, which keeps the positions in links and sizes equal to those in
      // the layout; QTextLayout breaks the line at this separator.
      t.replace(QLatin1Char('\n'), QChar::LineSeparator);
      formats.append({static_cast<int>(text.size()), static_cast<int>(t.size()),
                      charFormat(p.root, piece.style)});
      for (qsizetype i = 0; i < t.size(); ++i) {
        laid.links.append(piece.link);
        sizes.append(sizeOf(p.root, piece.style));
      }
      text += t;
    }
    laid.layout = std::make_shared<QTextLayout>(text, fontFor(p.root, SpanStyle{}));
    QTextOption option(p.alignment.value_or(Qt::AlignLeft) | Qt::AlignAbsolute);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    laid.layout->setTextOption(option);
    laid.layout->setFormats(formats);
    laid.layout->setCacheEnabled(true);
    laid.layout->beginLayout();
    for (bool first = true;; first = false) {
      QTextLine line = laid.layout->createLine();
      if (!line.isValid()) break;
      // Beside the box a line starts after it, keeping the paragraph's own
      // margin and indent from the box's edge.
      const qreal indent = first ? p.firstLineIndent : 0;
      // A list item with margin 16 and indent -14 starts its first line at 2 and the others at 16;
      // beside a box with floatRight 212 these become 214 and 228.
      qreal left = (y < floatBottom ? floatRight : 0) + p.leftMargin + indent;
      if (y < floatBottom && width - left - p.rightMargin < kNarrowestLine) {
        y = floatBottom;
        left = p.leftMargin + indent;
      }
      // The width must be set before the line's length and height are read, as setting it is what
      // fills the line with text.
      line.setLineWidth(std::max<qreal>(1, width - left - p.rightMargin));
      qreal largest = 0;
      for (int i = line.textStart(); i < line.textStart() + line.textLength() && i < sizes.size();
           ++i)
        largest = std::max(largest, sizes[i]);
      if (largest <= 0) largest = sizeOf(p.root, SpanStyle{});
      const qreal natural = line.height();
      // The height follows the largest text on the line and never falls below the natural one.
      // Size 13.5 with factor 1.6 gives 21.6; if the natural height is 18, the spare 3.6 is split
      // evenly above and below.
      const qreal height =
          std::max(natural, p.root.lineHeight > 0 ? largest * p.root.lineHeight : natural);
      // Positions are relative to laid.top, which stays put when the first line jumps below the
      // box, so the jump ends up in the line's own y.
      line.setPosition(QPointF(left, y - laid.top + (height - natural) / 2));
      y += height;
    }
    laid.layout->endLayout();
    laid.bottom = y;
    y += p.bottomMargin;
    _laid.append(laid);
  }
  if (!_paragraphs.isEmpty()) y -= _paragraphs.last().bottomMargin;
  setImplicitHeight(std::ceil(std::max(y, floatBottom)));
  update();
  emit laidOut();
}

void FlowText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // Height changes are left out: _layout() itself changes the implicit height, and reacting to
  // that would run it again.
  if (!qFuzzyCompare(newGeometry.width(), oldGeometry.width())) _layout();
}

QString FlowText::plainText() const {
  QStringList out;
  for (const auto& p : _paragraphs) out.append(p.text());
  return out.join(QLatin1Char('\n'));
}

QString FlowText::linkAt(qreal x, qreal y) const {
  for (const Laid& laid : _laid) {
    if (y < laid.top || y >= laid.bottom) continue;
    for (int i = 0; i < laid.layout->lineCount(); ++i) {
      const QTextLine line = laid.layout->lineAt(i);
      const qreal top = laid.top + line.y();
      // Only the natural height of a line counts, so the extra spacing between lines and the gaps
      // between paragraphs hit nothing.
      if (y < top || y >= top + line.height()) continue;
      const qreal start = line.cursorToX(line.textStart());
      const qreal end = line.cursorToX(line.textStart() + line.textLength());
      // The two ends can be swapped in right-to-left text. Without this check a point beside a
      // short line would resolve to its nearest character, perhaps a link.
      if (x < std::min(start, end) || x >= std::max(start, end)) return {};
      const int pos = line.xToCursor(x, QTextLine::CursorOnCharacter);
      const int link = pos >= 0 && pos < laid.links.size() ? laid.links[pos] : -1;
      return link >= 0 && link < _links.size() ? _links.at(link) : QString();
    }
  }
  return {};
}

void FlowText::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::TextAntialiasing);
  painter->setPen(_textColor);
  for (const Laid& laid : _laid) laid.layout->draw(painter, QPointF(0, laid.top));
}

void FlowText::mousePressEvent(QMouseEvent* event) {
  _pressedLink = linkAt(event->position().x(), event->position().y());
  if (_pressedLink.isEmpty()) {
    // Ignoring the press offers it to the items below, and no release follows here.
    event->ignore();
    return;
  }
  event->accept();
}

void FlowText::mouseReleaseEvent(QMouseEvent* event) {
  const QString link = linkAt(event->position().x(), event->position().y());
  // A click needs the same address under press and release, so dragging off the link cancels it.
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
