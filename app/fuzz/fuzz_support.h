#pragma once
// What the app's fuzz targets share: the desktop's proxy settings on
// GSettings' memory backend (never the user's own), and a scratch folder for
// the files a target reads back, in memory where the machine has /dev/shm.

#include <glib.h>
#include <stdlib.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace fuzz_support {

// Before the first GSettings object.
inline void useGSettingsMemory() { setenv("GSETTINGS_BACKEND", "memory", 1); }

// GSettings announces changes from the main context; nothing else runs it
// here, so its queue is emptied after every input.
inline void settleGSettings() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Removed when the process ends normally.
inline QString scratchFolder() {
  static QTemporaryDir dir(
      (QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
      QStringLiteral("/velmora-fuzz-XXXXXX"));
  return dir.path();
}

}  // namespace fuzz_support
