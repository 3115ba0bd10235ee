#pragma once
// Notice HTML as styled paragraphs, for text that flows around a floated
// video (FlowText). The HTML is parsed by gumbo as a fragment; what the
// converter does not know is reduced to its text, and images, videos, frames,
// scripts and style blocks are dropped. Unreadable colours and sizes are
// ignored. Any input gives paragraphs, never an error.
//
//   QStringList links;                        // owned by the caller
//   HtmlToSpans conv(base, &links, accent);
//   QList<SpanParagraph> ps = conv.convert(html);
//   // a piece with link >= 0 opens links[link] when tapped

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct SpanStyle {
  std::optional<double> size;  // pixels; none = the paragraph's root style
  std::optional<int> weight;   // CSS weight (400, 700, 800)
  bool italic = false;
  bool underline = false;
  bool lineThrough = false;
  std::optional<QColor> color;
  std::optional<QColor> background;
  QString family;         // "monospace" for code
  double lineHeight = 0;  // multiple of the size; 0 = the font's own

  bool operator==(const SpanStyle& other) const = default;
};

struct SpanPiece {
  QString text;  // "\n" is a line break inside the paragraph
  SpanStyle style;
  int link = -1;  // index into the converter's link list; -1 = none

  bool operator==(const SpanPiece& other) const = default;
};

struct SpanParagraph {
  SpanStyle root;  // the base style; pieces inherit what they leave unset
  QList<SpanPiece> pieces;
  std::optional<Qt::Alignment> alignment;
  double firstLineIndent = 0;  // negative for a hanging list marker
  double leftMargin = 0;
  double rightMargin = 0;
  double bottomMargin = 6;

  QString text() const;
};

class HtmlToSpans {
 public:
  // Input beyond this many characters, or from this many tags on, is cut off
  // before parsing: the parser's time grows with the square of the nesting.
  static constexpr int kMaxInput = 256 * 1024;
  static constexpr int kMaxTags = 8000;
  // Elements nested deeper than this are dropped with their content.
  static constexpr int kMaxDepth = 128;

  // `links` collects the address of every link made; the caller owns and
  // empties it. `linkColor` is the theme's link colour.
  HtmlToSpans(SpanStyle base, QStringList* links, QColor linkColor);

  QList<SpanParagraph> convert(const QString& html);

  // "#rgb", "#rrggbb", "#aarrggbb", "rgb(...)"/"rgba(...)" and a few names.
  static std::optional<QColor> parseColor(const QString& text);
  // From an inline style's "text-align"; none when absent or unknown.
  static std::optional<Qt::Alignment> parseAlignment(const QString& style);
  // An inline style's declarations applied over `style`.
  static SpanStyle styleFromCss(const QString& declarations, SpanStyle style);

 private:
  friend struct HtmlWalker;
  void _addText(const QString& text, const SpanStyle& style);
  void _flush();

  SpanStyle _base;
  QStringList* _links;
  QColor _linkColor;
  QList<SpanParagraph> _paragraphs;
  QList<SpanPiece> _pieces;
  double _leftMargin = 0;
  double _firstLineIndent = 0;
  std::optional<Qt::Alignment> _alignment;
};
