// Whatever a child writes on stdout, the launcher's reader turns it into
// lines and events without a crash. Pieces of any size give the same lines
// as the whole stream at once, no line holds a line feed, and an address the
// child announces goes through the desktop's proxy settings (GSettings'
// memory backend here) without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QStringList>

#include "app/connection/core_event.h"
#include "app/connection/line_reader.h"
#include "app/fuzz/fuzz_support.h"
#include "app/platform/linux/linux_proxy_stores.h"

namespace {

struct Read {
  QStringList lines;
  int invalid = 0;
};

Read readAll(const QByteArray& stream, qsizetype piece) {
  Read r;
  Utf8LineReader reader([&r](const QString& line) { r.lines.append(line); },
                        [&r](const QString&) { ++r.invalid; });
  if (piece == 0) piece = stream.size();
  for (qsizetype off = 0; off < stream.size(); off += piece) reader.feed(stream.mid(off, piece));
  reader.finish();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::useGSettingsMemory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream arrives in.
  const qsizetype piece = data[0] % 16;
  const QByteArray stream(reinterpret_cast<const char*>(data) + 1,
                          static_cast<qsizetype>(size - 1));
  const Read whole = readAll(stream, 0);
  const Read pieces = readAll(stream, piece);
  if (whole.lines != pieces.lines || whole.invalid != pieces.invalid) std::abort();
  for (const QString& line : whole.lines) {
    if (line.contains(QLatin1Char('\n'))) std::abort();
    const auto event = CoreEvent::fromLine(line);
    if (event && event->event == QLatin1String("listening") && !event->addr.isEmpty()) {
      GnomeProxyStore store;
      store.pointAt(event->addr.toStdString());
    }
  }
  fuzz_support::settleGSettings();
  return 0;
}
