/*
 * Turns notice HTML into a flat list of paragraphs made of styled text pieces. convert() limits
 * the input, has gumbo parse it and lets HtmlWalker go down the tree. An element hands its
 * children an altered copy of the style it inherits, while open pieces, margin, indent and
 * alignment are shared state of the converter. _addText() collects pieces and _flush() closes them
 * into a paragraph, so whatever a paragraph needs has to be set before its flush and restored
 * after it. Link addresses go to the caller's list, and pieces hold their index.
 */
#include "app/notices/html_to_spans.h"

#include <gumbo.h>

#include <QHash>
#include <QRegularExpression>
#include <cmath>
#include <memory>

namespace {

constexpr double kDefaultSize = 14;

QString attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? QString::fromUtf8(a->value) : QString();
}

bool isBlank(const QString& s) { return s.trimmed().isEmpty(); }

SpanStyle addUnderline(SpanStyle s) {
  s.underline = true;
  return s;
}

SpanStyle addLineThrough(SpanStyle s) {
  s.lineThrough = true;
  return s;
}

std::optional<int> wholeNumber(const QString& s) {
  bool ok = false;
  const int n = s.toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}

// A tag listed here ends the paragraph before it and closes its own. Lists never get this far, as
// element() sends them to list(); table cells are absent, so the cells of a row run into one
// paragraph.
bool isBlockTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR: return true;
    default: return false;
  }
}

int headingLevel(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

struct GumboOutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

QString SpanParagraph::text() const {
  QString out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

// Walks gumbo's tree into the converter's paragraphs.
struct HtmlWalker {
  HtmlToSpans& c;

  void walk(const GumboVector& nodes, const SpanStyle& style, int depth) {
    for (unsigned i = 0; i < nodes.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(nodes.data[i]);
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: c._addText(QString::fromUtf8(node->v.text.text), style); break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          // Elements nested deeper than the limit are dropped with all they contain, which bounds
          // the recursion.
          if (depth < HtmlToSpans::kMaxDepth) element(node->v.element, style, depth + 1);
          break;
        default: break;  // comments, the document node
      }
    }
  }

  void element(const GumboElement& e, const SpanStyle& style, int depth) {
    switch (e.tag) {
      case GUMBO_TAG_BR: c._pieces.append({QStringLiteral("\n"), style, -1}); return;
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_VIDEO:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE: return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: list(e, style, e.tag == GUMBO_TAG_OL, depth); return;
      default: break;
    }

    SpanStyle s = HtmlToSpans::styleFromCss(attribute(e, "style"), style);
    // The tag is applied after its style attribute and so wins: a strong element with font-weight
    // normal still ends up at 700.
    switch (e.tag) {
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG: s.weight = 700; break;
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM: s.italic = true; break;
      case GUMBO_TAG_U: s = addUnderline(s); break;
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
      case GUMBO_TAG_DEL: s = addLineThrough(s); break;
      case GUMBO_TAG_SMALL:
      case GUMBO_TAG_SUB:
      case GUMBO_TAG_SUP: s.size = 0.85 * s.size.value_or(kDefaultSize); break;
      case GUMBO_TAG_FONT:
        if (auto color = HtmlToSpans::parseColor(attribute(e, "color"))) s.color = color;
        break;
      case GUMBO_TAG_CODE: s.family = QStringLiteral("monospace"); break;
      default:
        if (const int n = headingLevel(e.tag)) {
          s.weight = 700;
          // Counted from the base size, not the inherited one. With base 13.5, levels 1 and 2 give
          // 19.5, level 3 gives 18 and level 6 stays at 13.5.
          s.size = c._base.size.value_or(kDefaultSize) + 1.5 * std::clamp(6 - n, 0, 4);
        }
        break;
    }

    if (e.tag == GUMBO_TAG_A) {
      SpanStyle linkStyle = addUnderline(s);
      linkStyle.color = c._linkColor;
      link(e, linkStyle, attribute(e, "href"), depth);
    } else if (isBlockTag(e.tag)) {
      c._flush();
      const double margin = c._leftMargin;
      const auto alignment = c._alignment;
      if (e.tag == GUMBO_TAG_BLOCKQUOTE) c._leftMargin += 12;
      if (auto a = HtmlToSpans::parseAlignment(attribute(e, "style"))) c._alignment = a;
      walk(e.children, s, depth);
      // This flush must come before the restore, since _flush() reads the block's margin and
      // alignment from the converter.
      c._flush();
      c._leftMargin = margin;
      c._alignment = alignment;
    } else {
      walk(e.children, s, depth);
    }
  }

  void list(const GumboElement& e, const SpanStyle& style, bool numbered, int depth) {
    c._flush();
    const double margin = c._leftMargin;
    c._leftMargin += 16;
    int number = 0;
    for (unsigned i = 0; i < e.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
      if (child->type != GUMBO_NODE_ELEMENT || child->v.element.tag != GUMBO_TAG_LI) continue;
      ++number;
      // Set anew for each item because _flush() resets it, so only one paragraph per item hangs.
      // With margin 16 the marker starts at 2 and wrapped lines at 16.
      c._firstLineIndent = -14;
      c._pieces.append(
          {numbered ? QString::number(number) + QStringLiteral(". ") : QStringLiteral("\u2022  "),
           style, -1});
      // Walking the children here rather than passing the li to element() avoids the flush of a
      // block tag, which would part the marker from its text. The li's style attribute therefore
      // has to be read here.
      walk(child->v.element.children,
           HtmlToSpans::styleFromCss(attribute(child->v.element, "style"), style), depth + 1);
      c._flush();
    }
    c._leftMargin = margin;
  }

  void link(const GumboElement& e, const SpanStyle& style, const QString& address, int depth) {
    int handler = -1;
    if (!address.isEmpty() && c._links) {
      c._links->append(address);
      handler = static_cast<int>(c._links->size()) - 1;
    }
    const qsizetype before = c._pieces.size();
    walk(e.children, style, depth);
    if (handler < 0) return;
    for (qsizetype i = before; i < c._pieces.size(); ++i) {
      // A piece that already has an index belongs to a link further in and keeps it.
      if (c._pieces[i].link < 0) c._pieces[i].link = handler;
    }
  }
};

// links may be null, which leaves the pieces without link indexes. Otherwise convert() appends to
// the list without clearing it, and the list must live as long as conversions run.
HtmlToSpans::HtmlToSpans(SpanStyle base, QStringList* links, QColor linkColor)
    : _base(std::move(base)), _links(links), _linkColor(std::move(linkColor)) {}

QList<SpanParagraph> HtmlToSpans::convert(const QString& html) {
  _paragraphs.clear();
  _pieces.clear();
  _leftMargin = 0;
  _firstLineIndent = 0;
  _alignment.reset();

  QString input = html.left(kMaxInput);
  qsizetype tag = -1;
  // Finds the opening bracket after the first kMaxTags ones, and the input is cut there. With a
  // limit of 2, the third bracket and all after it go. End tags count too.
  for (int n = 0; n <= kMaxTags; ++n) {
    tag = input.indexOf(QLatin1Char('<'), tag + 1);
    if (tag < 0) break;
  }
  if (tag >= 0) input.truncate(tag);
  // Gumbo's tree points into this buffer, so it has to outlive out; being declared first, it is
  // destroyed later.
  const QByteArray utf8 = input.toUtf8();
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // errors are not used; do not collect them
  std::unique_ptr<GumboOutput, GumboOutputDeleter> out(
      gumbo_parse_with_options(&options, utf8.constData(), static_cast<size_t>(utf8.size())));
  if (out && out->root && out->root->type == GUMBO_NODE_ELEMENT) {
    HtmlWalker{*this}.walk(out->root->v.element.children, _base, 0);
  }
  _flush();
  return _paragraphs;
}

void HtmlToSpans::_addText(const QString& text, const SpanStyle& style) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QString t = text;
  // Line breaks in the source become spaces too, so a "\n" in a piece can only come from a br
  // element.
  t.replace(space, QStringLiteral(" "));
  // White space at the start of a paragraph or after a line break would show as an indent, so it
  // is cut. Elsewhere it stays, since it may part two words that lie in different pieces.
  if (_pieces.isEmpty() || _pieces.last().text.endsWith(QLatin1Char('\n'))) {
    qsizetype start = 0;
    while (start < t.size() && t.at(start).isSpace()) ++start;
    t = t.mid(start);
  }
  if (t.isEmpty()) return;
  _pieces.append({t, style, -1});
}

void HtmlToSpans::_flush() {
  // Blank content makes no paragraph, so nested blocks can flush repeatedly without leaving empty
  // ones.
  const bool hasText = std::any_of(_pieces.cbegin(), _pieces.cend(),
                                   [](const SpanPiece& p) { return !isBlank(p.text); });
  if (hasText) {
    while (!_pieces.isEmpty() && isBlank(_pieces.last().text)) _pieces.removeLast();
    SpanParagraph p;
    p.root = _base;
    p.pieces = _pieces;
    p.alignment = _alignment;
    p.firstLineIndent = _firstLineIndent;
    p.leftMargin = _leftMargin;
    p.bottomMargin = 6;
    _paragraphs.append(p);
  }
  _pieces.clear();
  // The indent serves one paragraph only; margin and alignment stay until the walker restores
  // them.
  _firstLineIndent = 0;
}

std::optional<Qt::Alignment> HtmlToSpans::parseAlignment(const QString& style) {
  static const QRegularExpression re(QStringLiteral("text-align\\s*:\\s*(\\w+)"));
  const auto m = re.match(style);
  if (!m.hasMatch()) return std::nullopt;
  const QString v = m.captured(1);
  if (v == QStringLiteral("center")) return Qt::AlignHCenter;
  if (v == QStringLiteral("right")) return Qt::AlignRight;
  if (v == QStringLiteral("justify")) return Qt::AlignJustify;
  if (v == QStringLiteral("left")) return Qt::AlignLeft;
  return std::nullopt;
}

std::optional<QColor> HtmlToSpans::parseColor(const QString& text) {
  static const QHash<QString, QRgb> named{
      {QStringLiteral("black"), 0xFF000000},  {QStringLiteral("white"), 0xFFFFFFFF},
      {QStringLiteral("red"), 0xFFFF0000},    {QStringLiteral("green"), 0xFF008000},
      {QStringLiteral("blue"), 0xFF0000FF},   {QStringLiteral("yellow"), 0xFFFFFF00},
      {QStringLiteral("orange"), 0xFFFFA500}, {QStringLiteral("purple"), 0xFF800080},
      {QStringLiteral("gray"), 0xFF808080},   {QStringLiteral("grey"), 0xFF808080},
      {QStringLiteral("pink"), 0xFFFFC0CB},   {QStringLiteral("brown"), 0xFFA52A2A}};
  static const QRegularExpression rgba(QStringLiteral(
      "rgba?\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*(?:,\\s*([\\d.]+)\\s*)?\\)"));
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{8}$"));

  const QString t = text.trimmed().toLower();
  if (t.isEmpty()) return std::nullopt;
  if (t.startsWith(QLatin1Char('#'))) {
    QString digits = t.mid(1);
    if (digits.size() == 3) {
      QString doubled;
      // "f80" becomes "ff8800", and the six-digit case then puts full alpha in front: "ffff8800".
      for (QChar ch : digits) doubled += QString(2, ch);
      digits = doubled;
    }
    if (digits.size() == 6) digits.prepend(QStringLiteral("ff"));
    if (!hex.match(digits).hasMatch()) return std::nullopt;
    return QColor::fromRgba(digits.toUInt(nullptr, 16));
  }
  if (const auto m = rgba.match(t); m.hasMatch()) {
    // Very long digit runs must not overflow: only the value modulo 256 counts.
    auto channel = [](const QString& digits) {
      int v = 0;
      // "300" runs through 3 and 30 to 300 % 256 = 44.
      for (QChar ch : digits) v = (v * 10 + ch.digitValue()) % 256;
      return v;
    };
    int alpha = 255;
    if (m.capturedLength(4) > 0) {
      bool ok = false;
      const double a = m.captured(4).toDouble(&ok);
      if (!ok || !std::isfinite(a)) return std::nullopt;
      // An alpha of 0.5 gives 127.5, rounded to 128, and 1 gives 255. Larger values wrap: 2 gives
      // 510, then 254.
      alpha = static_cast<int>(std::fmod(std::round(std::min(a, 1.0e9) * 255), 256.0));
    }
    return QColor(channel(m.captured(1)), channel(m.captured(2)), channel(m.captured(3)), alpha);
  }
  if (auto it = named.constFind(t); it != named.cend()) return QColor::fromRgba(*it);
  return std::nullopt;
}

// Works on its own copy of the inherited style, so siblings are not affected. Declarations it does
// not know or cannot read leave the inherited value, and a later one overrides an earlier one.
SpanStyle HtmlToSpans::styleFromCss(const QString& declarations, SpanStyle style) {
  if (declarations.isEmpty()) return style;
  static const QRegularExpression notNumber(QStringLiteral("[^0-9.]"));
  for (const QString& part : declarations.split(QLatin1Char(';'))) {
    const qsizetype colon = part.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    const QString property = part.left(colon).trimmed().toLower();
    const QString value = part.mid(colon + 1).trimmed();
    const QString lower = value.toLower();
    if (property == QStringLiteral("color")) {
      if (auto color = parseColor(value)) style.color = color;
    } else if (property == QStringLiteral("background-color")) {
      const auto color = parseColor(value);
      // Fully transparent and opaque white backgrounds are skipped, which leaves any inherited
      // background in place.
      if (color && color->alpha() > 0 && color->rgba() != 0xFFFFFFFF) style.background = color;
    } else if (property == QStringLiteral("font-weight")) {
      // Weights collapse to two: numbers from 600 up give 700, lower ones 400. Other words, such
      // as "lighter", change nothing.
      const auto n = wholeNumber(lower);
      if (lower == QStringLiteral("bold") || lower == QStringLiteral("bolder") ||
          (n && *n >= 600)) {
        style.weight = 700;
      } else if (lower == QStringLiteral("normal") || lower == QStringLiteral("initial") ||
                 (n && *n < 600)) {
        style.weight = 400;
      }
    } else if (property == QStringLiteral("font-style")) {
      if (lower == QStringLiteral("italic")) style.italic = true;
    } else if (property == QStringLiteral("font-size")) {
      bool ok = false;
      // Keywords such as "large" leave no digits, fail to parse and keep the inherited size.
      const double number = QString(value).remove(notNumber).toDouble(&ok);
      if (!ok || !std::isfinite(number)) continue;
      const double current = style.size.value_or(kDefaultSize);
      std::optional<double> size;
      // "rem" is tested first because it also ends in "em". At a current size of 20, "1.2rem" is
      // 16.8, where the em rule would give 24.
      if (lower.endsWith(QStringLiteral("rem"))) {
        size = number * 14;
      } else if (lower.endsWith(QStringLiteral("em"))) {
        size = number * current;
      } else if (lower.endsWith(QLatin1Char('%'))) {
        size = number * current / 100;
      } else if (lower.endsWith(QStringLiteral("px")) || lower.endsWith(QStringLiteral("pt"))) {
        size = number;
      }
      // "2em" at size 14 gives 28, held to 26, and an em further in counts from that 26. A number
      // without a unit left size empty and changes nothing.
      if (size) style.size = std::clamp(*size, 10.0, 26.0);
    } else if (property == QStringLiteral("text-decoration") ||
               property == QStringLiteral("text-decoration-line")) {
      if (lower.contains(QStringLiteral("underline"))) style.underline = true;
      if (lower.contains(QStringLiteral("line-through"))) style.lineThrough = true;
    }
  }
  return style;
}
