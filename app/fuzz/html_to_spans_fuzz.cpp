// Any notice HTML converts to paragraphs without crashing, and every piece
// keeps its promises: link indexes point into the collected links, sizes
// stay positive and at most 26, no paragraph is blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/notices/html_to_spans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString html =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  SpanStyle base;
  base.size = 13.5;
  base.lineHeight = 1.6;
  QStringList links;
  const auto paragraphs = HtmlToSpans(base, &links, QColor(0xF2, 0xBF, 0x45)).convert(html);
  for (const auto& p : paragraphs) {
    if (p.text().trimmed().isEmpty()) std::abort();
    for (const auto& piece : p.pieces) {
      if (piece.link >= links.size()) std::abort();
      // CSS sizes are limited to 26 and headings stay below it; nested
      // small tags only shrink.
      if (piece.style.size && !(*piece.style.size > 0 && *piece.style.size <= 26)) std::abort();
    }
  }
  return 0;
}
