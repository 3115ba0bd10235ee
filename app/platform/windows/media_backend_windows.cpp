#include "app/platform/media_backend.h"

namespace media_backend {

// Windows Media Foundation, Qt's default there, plays the notice videos.
void choose() {}

}  // namespace media_backend
