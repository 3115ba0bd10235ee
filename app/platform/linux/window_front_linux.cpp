#include "app/platform/window_front.h"

namespace window_front {

void allowHandOver() {}

void takeForeground(QWindow*) {}

}  // namespace window_front
