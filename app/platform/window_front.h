#pragma once
// Bringing the app's window to the front when the user asks for it from
// outside the window (a second start, the tray).

class QWindow;

namespace window_front {

// Shows the window (un-minimised if it was), raises it and makes it active.
void bringToFront(QWindow* window);

// Per OS. Called by a later start before it hands over to the running
// instance: Windows lets only the foreground process give the focus away.
void allowHandOver();
// Per OS: what the OS needs beyond Qt's activation request.
void takeForeground(QWindow* window);

}  // namespace window_front
