// Notice HTML to styled paragraphs: a table of fragments, the colour and CSS
// readers, and malformed or hostile input that must never crash.
#include <QElapsedTimer>
#include <QTest>

#include "app/notices/html_to_spans.h"

namespace {

// Shows up in the expected dumps as c=#fff2bf45, so changing it means changing the link rows too.
const QColor kLink(0xF2, 0xBF, 0x45);

// The style that unstyled text gets and that dump() measures against. The expected sizes depend on
// 13.5: 150% gives 20.25, and 0.5em gives 6.75 before the lower limit applies.
SpanStyle base() {
  SpanStyle s;
  s.size = 13.5;
  s.lineHeight = 1.6;
  s.color = QColor(0x14, 0x19, 0x25);
  return s;
}

// Writes alpha first in lower case, as #aarrggbb, so opaque red is #ffff0000.
QString colour(const QColor& c) { return c.name(QColor::HexArgb); }

// One line per paragraph: its layout, then each piece as «text» and the
// style it sets beyond the base.
QString dump(const QList<SpanParagraph>& paragraphs) {
  QStringList lines;
  const SpanStyle b = base();
  for (const auto& p : paragraphs) {
    // An alignment that was never set prints nothing, which keeps it distinct from an explicit
    // left.
    QString line = QStringLiteral("m%1 i%2").arg(p.leftMargin).arg(p.firstLineIndent);
    if (p.alignment == Qt::AlignHCenter) line += QStringLiteral(" center");
    if (p.alignment == Qt::AlignRight) line += QStringLiteral(" right");
    if (p.alignment == Qt::AlignJustify) line += QStringLiteral(" justify");
    if (p.alignment == Qt::AlignLeft) line += QStringLiteral(" left");
    for (const auto& piece : p.pieces) {
      QStringList attrs;
      const SpanStyle& s = piece.style;
      // The size is optional. A piece that lost it prints size=-1 and fails the comparison visibly
      // instead of reading an empty value.
      if (s.size != b.size) attrs << QStringLiteral("size=%1").arg(s.size.value_or(-1));
      if (s.weight) attrs << QStringLiteral("w%1").arg(*s.weight);
      if (s.italic) attrs << QStringLiteral("i");
      if (s.underline) attrs << QStringLiteral("u");
      if (s.lineThrough) attrs << QStringLiteral("s");
      if (s.color != b.color)
        attrs << QStringLiteral("c=") + (s.color ? colour(*s.color) : QStringLiteral("none"));
      if (s.background) attrs << QStringLiteral("bg=") + colour(*s.background);
      if (!s.family.isEmpty()) attrs << s.family;
      // The number is the index into the collected link list; a negative one means the piece has
      // no link.
      if (piece.link >= 0) attrs << QStringLiteral("link%1").arg(piece.link);
      QString text = piece.text;
      // Line ends separate paragraphs in the dump, so a break inside a piece is written as a
      // backslash and n to keep the two apart.
      text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
      line += QStringLiteral(" «") + text + QStringLiteral("»");
      if (!attrs.isEmpty())
        line += QLatin1Char('[') + attrs.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

// Callers that do not care about links get a local list, so the converter is given a valid pointer
// either way.
QList<SpanParagraph> convert(const QString& html, QStringList* links = nullptr) {
  QStringList own;
  return HtmlToSpans(base(), links ? links : &own, kLink).convert(html);
}

}  // namespace

// Most rows go through convert() and compare the text form made by dump(), which shows layout,
// pieces and deviations from the base style in one string. The colour reader is also tested
// directly, and the last test feeds in very large or broken input.
class HtmlToSpansTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row pairs a fragment with its expected dump. m is the left margin, i the first line
  // indent, and brackets list what differs from the base style.
  void fragments_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("paragraphs");
    // Structure.
    QTest::newRow("plain text") << "Hello"
                                << "m0 i0 «Hello»";
    QTest::newRow("two p give two paragraphs") << "<p>One</p><p>Two</p>"
                                               << "m0 i0 «One»\nm0 i0 «Two»";
    QTest::newRow("br is a line break in one paragraph") << "first<br>second"
                                                         << "m0 i0 «first» «\\n» «second»";
    // A run of blanks, tabs and line ends becomes one space. The space before the break is kept,
    // while those at the start of the paragraph and right after the break disappear.
    QTest::newRow("white space collapses; leading space dropped") << "  a \n\t b <br>  c"
                                                                  << "m0 i0 «a b » «\\n» «c»";
    QTest::newRow("trailing breaks are dropped") << "<p>x<br><br></p>"
                                                 << "m0 i0 «x»";
    QTest::newRow("blank paragraphs vanish") << "<p> </p><div><br></div><p>y</p>"
                                             << "m0 i0 «y»";
    // A list level adds a margin of 16, and the first line moves back by 14 so that the marker
    // hangs to the left of the text. The marker is a piece of its own.
    QTest::newRow("ordered list") << "<ol><li>one</li><li>two</li></ol>"
                                  << "m16 i-14 «1. » «one»\nm16 i-14 «2. » «two»";
    QTest::newRow("bullets; non-items skipped") << "<ul>x<li>a</li><p>no</p><li>b</li></ul>"
                                                << "m16 i-14 «•  » «a»\nm16 i-14 «•  » «b»";
    // The quote contributes 12 and the list 16, which makes 28.
    QTest::newRow("list in a blockquote") << "<blockquote><ol><li>q</li></ol></blockquote>"
                                          << "m28 i-14 «1. » «q»";
    // Text that follows the inner list still belongs to the outer item: it keeps margin 16 but
    // gets neither a second bullet nor the hanging indent.
    QTest::newRow("nested list") << "<ul><li>a<ul><li>b</li></ul>c</li></ul>"
                                 << "m16 i-14 «•  » «a»\nm32 i-14 «•  » «b»\nm16 i0 «c»";
    // The colour of the item reaches its text but not its bullet.
    QTest::newRow("list item style") << "<ul><li style='color:red'>r</li></ul>"
                                     << "m16 i-14 «•  » «r»[c=#ffff0000]";
    // Alignment.
    QTest::newRow("centred paragraph") << "<p style='text-align: center'>c</p>"
                                       << "m0 i0 center «c»";
    QTest::newRow("alignment inherited by inner blocks")
        << "<div style='text-align:right'><p>r</p></div>"
        << "m0 i0 right «r»";
    QTest::newRow("alignment ends with its block") << "<p style='text-align:justify'>j</p>after"
                                                   << "m0 i0 justify «j»\nm0 i0 «after»";
    QTest::newRow("unknown alignment") << "<p style='text-align: start'>s</p>"
                                       << "m0 i0 «s»";
    // Inline styles by tag.
    QTest::newRow("bold, italic, underline, strike")
        << "<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>x</s><del>d</del><strike>k</"
           "strike>"
        << "m0 i0 «b»[w700] «s»[w700] «i»[i] «e»[i] «u»[u] «x»[s] «d»[s] «k»[s]";
    QTest::newRow("decorations combine") << "<u><s>both</s></u>"
                                         << "m0 i0 «both»[u,s]";
    QTest::newRow("headings")
        << "<h1>a</h1><h3>b</h3><h6>c</h6>"
        << "m0 i0 «a»[size=19.5,w700]\nm0 i0 «b»[size=18,w700]\nm0 i0 «c»[w700]";
    // Both tags scale the base by 0.85: 13.5 * 0.85 = 11.475.
    QTest::newRow("small, sub, sup") << "<small>s</small><sup>p</sup>"
                                     << "m0 i0 «s»[size=11.475] «p»[size=11.475]";
    QTest::newRow("font colour") << "<font color='#00f'>blue</font><font color='nope'>n</font>"
                                 << "m0 i0 «blue»[c=#ff0000ff] «n»";
    QTest::newRow("code") << "<code>x()</code>"
                          << "m0 i0 «x()»[monospace]";
    // CSS.
    QTest::newRow("size 40px is limited to 26") << "<span style='font-size:40px'>big</span>"
                                                << "m0 i0 «big»[size=26]";
    QTest::newRow("0.5em under 13.5 is limited to 10") << "<span style='font-size:0.5em'>s</span>"
                                                       << "m0 i0 «s»[size=10]";
    QTest::newRow("size without unit changes nothing") << "<span style='font-size:18'>n</span>"
                                                       << "m0 i0 «n»";
    // The two units have different bases: 1.5rem gives 21, so a rem is 14, while 150% is taken
    // from the 13.5 of the surrounding text.
    QTest::newRow("rem and percent")
        << "<span style='font-size:1.5rem'>r</span><span style='font-size:150%'>p</span>"
        << "m0 i0 «r»[size=21] «p»[size=20.25]";
    QTest::newRow("white backgrounds ignored")
        << "<span style='background-color:#fff'>a</span><span style='background-color:rgb(255, "
           "255, 255)'>b</span>"
           "<span style='background-color:WHITE'>c</span><span "
           "style='background-color:#ffffffff'>d</span>"
        << "m0 i0 «a» «b» «c» «d»";
    // An alpha of 0.1 is 25.5 out of 255 and rounds up to 26, hex 1a.
    QTest::newRow("translucent black background")
        << "<span style='background-color: rgba(0,0,0,0.1)'>t</span>"
        << "m0 i0 «t»[bg=#1a000000]";
    QTest::newRow("transparent background ignored")
        << "<span style='background-color:rgba(9,9,9,0)'>t</span>"
        << "m0 i0 «t»";
    // The later declaration wins: 300 replaces bold and comes out as 400, and green replaces red.
    // Blanks around the colon are accepted, and the part without a colon is passed over.
    QTest::newRow("declarations apply in order")
        << "<span style='color:red;font-weight:bold;font-weight:300; color : #00ff00 "
           ";junk'>o</span>"
        << "m0 i0 «o»[w400,c=#ff00ff00]";
    // The weight is reduced to two steps. 600 becomes 700 here, just as 300 becomes 400 in the row
    // above.
    QTest::newRow("weights by number")
        << "<span style='font-weight:600'>a</span><span style='font-weight:bolder'>b</span>"
        << "m0 i0 «a»[w700] «b»[w700]";
    QTest::newRow("italic and decoration lines")
        << "<span style='font-style:italic;text-decoration:underline line-through'>x</span>"
        << "m0 i0 «x»[i,u,s]";
    // Links.
    QTest::newRow("link") << "go <a href='https://v.example/'>here</a>!"
                          << "m0 i0 «go » «here»[u,c=#fff2bf45,link0] «!»";
    // The text keeps the look of a link but gets no index, so there is nothing to open.
    QTest::newRow("link with an empty address does nothing") << "<a href=''>x</a>"
                                                             << "m0 i0 «x»[u,c=#fff2bf45]";
    QTest::newRow("inner link keeps its own handler")
        << "<a href='a'>1<a href='b'>2</a></a>"
        << "m0 i0 «1»[u,c=#fff2bf45,link0] «2»[u,c=#fff2bf45,link1]";
    // What is dropped or reduced to text.
    QTest::newRow("scripts, styles, media dropped")
        << "<p>a<script>alert(1)</script><style>p{}</style><img src=x><video src=v></video><iframe "
           "src=f></iframe>b</p>"
        << "m0 i0 «a» «b»";
    QTest::newRow("unknown tags are their text")
        << "<custom-tag x=1>in</custom-tag><blink>b</blink>"
        << "m0 i0 «in» «b»";
    QTest::newRow("comments skipped") << "a<!-- hidden -->b"
                                      << "m0 i0 «a» «b»";
    // A non-breaking space is not treated as white space to collapse, so it survives at the end
    // where an ordinary blank might not.
    QTest::newRow("entities") << "&lt;tag&gt; &amp; &#x41;&nbsp;"
                              << "m0 i0 «<tag> & A\u00a0»";
    QTest::newRow("unclosed tags") << "<p><b>bold <i>both"
                                   << "m0 i0 «bold »[w700] «both»[w700,i]";
    QTest::newRow("stray end tags and brackets") << "</b></i>x <<>> y</p>"
                                                 << "m0 i0 «x <<>> y»";
    // Cells of one row share a paragraph as separate pieces, and the next row begins a new one.
    QTest::newRow("table cells")
        << "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"
        << "m0 i0 «a» «b»\nm0 i0 «c»";
    QTest::newRow("empty input") << ""
                                 << "";
  }
  void fragments() {
    QFETCH(QString, html);
    QFETCH(QString, paragraphs);
    const auto result = convert(html);
    QCOMPARE(dump(result), paragraphs);
    // dump() leaves these two values out, so they are checked here. The root style stays the base
    // even where the pieces have their own.
    for (const auto& p : result) {
      QCOMPARE(p.bottomMargin, 6.0);
      QCOMPARE(p.root, base());
    }
  }

  void linksAreCollectedForTheOwner() {
    QStringList links{QStringLiteral("stale")};
    // The old entry is removed here by the owner of the list, so the result says nothing about
    // whether convert() would clear it.
    links.clear();
    convert(
        QStringLiteral("<a href='https://a.example'>a</a> <a>none</a> <a href='mailto:x@y'>m</a>"),
        &links);
    // Addresses are kept in document order, and the anchor without href takes no place, so mailto
    // gets index 1.
    QCOMPARE(links,
             (QStringList{QStringLiteral("https://a.example"), QStringLiteral("mailto:x@y")}));
  }

  void colours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("argb");  // "" = no colour
    // Each digit is doubled, so a, b, c become aa, bb, cc with full alpha.
    QTest::newRow("three digits") << "#abc"
                                  << "#ffaabbcc";
    QTest::newRow("six digits") << " #A0B1C2 "
                                << "#ffa0b1c2";
    // This order differs from CSS, where the alpha digits of an eight-digit colour come last.
    QTest::newRow("eight digits, alpha first") << "#80ff0000"
                                               << "#80ff0000";
    QTest::newRow("five digits") << "#abcde"
                                 << "";
    QTest::newRow("not hex") << "#ggg"
                             << "";
    QTest::newRow("rgb") << "rgb(1, 2, 3)"
                         << "#ff010203";
    // 300 wraps to 44, hex 2c, and 256 wraps to 0. The third number is too large for a 64-bit
    // integer and must still give a defined value, ff.
    QTest::newRow("rgb modulo 256") << "rgb(300,256,999999999999999999999)"
                                    << "#ff2c00ff";
    QTest::newRow("rgba alpha") << "rgba(0,0,0,0.1)"
                                << "#1a000000";
    QTest::newRow("rgba alpha 1") << "RGBA(10,20,30,1)"
                                  << "#ff0a141e";
    QTest::newRow("named") << "Orange"
                           << "#ffffa500";
    QTest::newRow("grey and gray") << "grey"
                                   << "#ff808080";
    // A valid CSS name that the reader does not know, so it yields no colour instead of a
    // substitute.
    QTest::newRow("unknown name") << "rebeccapurple"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
  }
  void colours() {
    QFETCH(QString, text);
    QFETCH(QString, argb);
    const auto c = HtmlToSpans::parseColor(text);
    // A null QString equals an empty one, so rows with "" pass exactly when parseColor returns
    // nothing.
    QCOMPARE(c ? colour(*c) : QString(), argb);
  }

  // None of these may crash or hang; the text that can be kept is kept.
  void hostileInput_data() {
    QTest::addColumn<QString>("html");
    // At this depth, code that calls itself once per open element could run out of stack.
    QTest::newRow("deep nesting") << QString("<div>").repeated(100000) + "deep";
    QTest::newRow("deep inline nesting") << QString("<b><i>").repeated(50000) + "x";
    // 60000 tags are opened and never closed, so work that grows with the number of open tags at
    // each piece of text would become very slow.
    QTest::newRow("many unclosed formatting tags") << QString("<b>x<i>y<u>z").repeated(20000);
    QTest::newRow("huge text") << QString("word ").repeated(400000);
    QTest::newRow("huge list") << "<ol>" + QString("<li>item</li>").repeated(50000) + "</ol>";
    // Combines nested brackets, mixed quotes, an alpha beyond the range of a double and a
    // character number above the Unicode limit of 10FFFF.
    QTest::newRow("broken markup")
        << QString("<<a href='<p style=\"color:rgba(1,2,3,9e999)\">&#xFFFFFFF;<").repeated(2000);
    // Contains a high and a low surrogate that are not next to each other, so neither forms a
    // character.
    QTest::newRow("nul and invalid utf-16")
        << QString(QChar(0)) + QChar(0xD800) + "<p>a</p>" + QChar(0xDC00);
    // 1e308 times the font size overflows a double to infinity. Because each repeat ends in
    // "color:#", the next font-size text becomes part of a colour value that cannot be read.
    QTest::newRow("long css") << "<span style='" +
                                     QString("font-size:1e308em;color:#").repeated(5000) +
                                     "'>x</span>";
  }
  void hostileInput() {
    QFETCH(QString, html);
    QElapsedTimer t;
    t.start();
    QStringList links;
    const auto result = HtmlToSpans(base(), &links, kLink).convert(html);
    // The check depends on the row name: only rows starting with "huge" must produce paragraphs.
    // The others pass by returning at all, and the elapsed time is printed without being compared
    // to a limit.
    if (QByteArray(QTest::currentDataTag()).startsWith("huge")) QVERIFY(!result.isEmpty());
    qInfo() << QTest::currentDataTag() << result.size() << "paragraphs in" << t.elapsed() << "ms";
  }
};

QTEST_MAIN(HtmlToSpansTest)
#include "html_to_spans_test.moc"
