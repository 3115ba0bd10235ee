#pragma once
// Splits a child's output into lines and decodes each as strict UTF-8: a
// line that is not valid UTF-8 is not passed on but reported (`onInvalid`),
// and a line longer than 1 MiB is dropped the same way, so garbage never
// grows without bound. "\n" ends a line; a "\r" before it is removed.

#include <QByteArray>
#include <QString>
#include <functional>

class Utf8LineReader {
 public:
  static constexpr qsizetype kMaxLine = 1 << 20;

  Utf8LineReader(std::function<void(const QString&)> onLine,
                 std::function<void(const QString&)> onInvalid)
      : _onLine(std::move(onLine)), _onInvalid(std::move(onInvalid)) {}

  void feed(const QByteArray& bytes);
  // The end of the stream: a last line without a line feed is passed on.
  void finish();

 private:
  void _emit(const QByteArray& line);

  QByteArray _pending;
  bool _overlong = false;
  std::function<void(const QString&)> _onLine;
  std::function<void(const QString&)> _onInvalid;
};
