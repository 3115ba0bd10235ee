#pragma once
// One line of a child's event stream (velmoravpn-core or the Psiphon
// program), as the launcher reads it: a JSON object whose "event" names it.
//   {"event":"listening","addr":"127.0.0.1:1080"}
//   {"event":"state","state":"connected","msg":"..."}
//   {"event":"bytes","in":123,"out":456}
// Fields are read as text: strings as they are, whole numbers in decimal
// digits, other numbers as Qt prints them, booleans as true/false; anything
// else (missing, null, objects, arrays) reads as empty.

#include <QString>
#include <optional>

struct CoreEvent {
  QString event;
  QString addr;        // "listening"
  QString in, out;     // "bytes"
  QString state, msg;  // "state"

  // None for a line that is not a JSON object.
  static std::optional<CoreEvent> fromLine(const QString& line);
};
