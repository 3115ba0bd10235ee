#pragma once
// One line of a child's event stream (velmoravpn-core or the Psiphon
// program), as the launcher reads it: a JSON object whose "event" names it.
//   {"event":"listening","addr":"127.0.0.1:1080"}
//   {"event":"state","state":"connected","msg":"..."}
//   {"event":"bytes","in":123,"out":456}
// Text fields are read as text: strings as they are, whole numbers in
// decimal digits, other numbers as Qt prints them, booleans as true/false;
// anything else (missing, null, objects, arrays) reads as empty. The byte
// counts are whole numbers from 0 to 2^53; anything else reads as none.

#include <QString>
#include <QtGlobal>
#include <optional>

struct CoreEvent {
  QString event;
  QString addr;                   // "listening"
  std::optional<qint64> in, out;  // "bytes"
  QString state, msg;             // "state"

  // None for a line that is not a JSON object.
  static std::optional<CoreEvent> fromLine(const QString& line);
};
