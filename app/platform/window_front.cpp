/*
 * Clears only the minimised state, so a maximised window stays maximised, then shows and raises it
 * before asking for activation.
 */
#include "app/platform/window_front.h"

#include <QWindow>

namespace window_front {

void bringToFront(QWindow* window, const QString& token) {
  if (!window) return;
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  takeForeground(window, token);
}

}  // namespace window_front
