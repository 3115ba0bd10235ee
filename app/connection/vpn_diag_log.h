#pragma once
// The diagnostic log "vpn.log" in the app's data folder: one line per entry,
// "HH:MM:SS.mmm [tag] message", appended and flushed at once. Failures to
// write are ignored. Never given a password or a credentials file's content.

#include <QString>

namespace VpnDiagLog {

// <app data folder>/vpn.log, unless tests set another.
QString path();
void setPath(const QString& path);
void write(const QString& tag, const QString& message);

}  // namespace VpnDiagLog
