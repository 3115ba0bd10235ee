#include <windows.h>

#include <QWindow>

#include "app/platform/window_front.h"

namespace window_front {

void allowHandOver() { ::AllowSetForegroundWindow(ASFW_ANY); }

// The later start allowed it (allowHandOver); Qt alone would only flash the
// task bar button.
void takeForeground(QWindow* window, const QString&) {
  window->requestActivate();
  ::SetForegroundWindow(reinterpret_cast<HWND>(window->winId()));
}

}  // namespace window_front
