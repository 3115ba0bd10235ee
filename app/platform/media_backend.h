#pragma once
// Picks the Qt Multimedia backend before the first player is made. Call
// once, before any QML with a MediaPlayer loads.

namespace media_backend {

void choose();

}  // namespace media_backend
