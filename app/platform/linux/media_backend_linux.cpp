#include "app/platform/media_backend.h"

#include <cstdlib>

namespace media_backend {

// Qt's GStreamer backend is the default here, but it crashes when the
// GStreamer plugins are missing (a common desktop state); FFmpeg's backend
// needs only the libraries Qt Multimedia already links. The user's own
// QT_MEDIA_BACKEND wins.
void choose() { setenv("QT_MEDIA_BACKEND", "ffmpeg", /*overwrite=*/0); }

}  // namespace media_backend
