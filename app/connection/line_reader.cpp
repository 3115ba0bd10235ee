/*
 * Joins chunks of bytes into lines and hands on decoded text. feed() keeps an unfinished tail in
 * _pending for the next chunk: "ab" followed by "c\r\nd" gives the line "abc" and keeps "d".
 */
#include "app/connection/line_reader.h"

#include <QStringDecoder>

void Utf8LineReader::feed(const QByteArray& bytes) {
  qsizetype start = 0;
  for (;;) {
    const qsizetype nl = bytes.indexOf('\n', start);
    if (nl < 0) break;
    // This line feed ends the dropped line, so reading resumes after it.
    if (_overlong) {
      _overlong = false;
      _pending.clear();
    } else {
      _pending.append(bytes.constData() + start, nl - start);
      _emit(_pending);
      _pending.clear();
    }
    start = nl + 1;
  }
  if (_overlong) return;
  _pending.append(bytes.constData() + start, bytes.size() - start);
  if (_pending.size() > kMaxLine) {
    _pending.clear();
    _overlong = true;
    if (_onInvalid) _onInvalid(QStringLiteral("a line longer than 1 MiB was dropped"));
  }
}

void Utf8LineReader::finish() {
  if (!_pending.isEmpty() && !_overlong) _emit(_pending);
  _pending.clear();
  _overlong = false;
}

void Utf8LineReader::_emit(const QByteArray& raw) {
  QByteArray line = raw;
  if (line.endsWith('\r')) line.chop(1);
  // Stateless makes a sequence cut off at the line's end an error instead of being held for later
  // input.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(line);
  if (decoder.hasError()) {
    if (_onInvalid) _onInvalid(QStringLiteral("a line that is not UTF-8 was dropped"));
    return;
  }
  if (_onLine) _onLine(text);
}
