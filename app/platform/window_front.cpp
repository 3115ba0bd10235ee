#include "app/platform/window_front.h"

#include <QWindow>

namespace window_front {

void bringToFront(QWindow* window) {
  if (!window) return;
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->requestActivate();
  takeForeground(window);
}

}  // namespace window_front
