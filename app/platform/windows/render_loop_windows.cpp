#include "app/platform/render_loop.h"

namespace render_loop {

// Qt Quick draws with Direct3D here, whatever OpenGL the machine has.
bool choose() { return false; }

}  // namespace render_loop
