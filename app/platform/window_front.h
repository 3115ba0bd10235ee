#pragma once
// Bringing the app's window to the front when the user asks for it from
// outside the window (a later start of the app, the tray icon). The user's
// request comes from another program, so the app's own activation request
// would look like focus stealing: the desktop is told it is the user's.

#include <QString>

class QWindow;

namespace window_front {

// Shows the window (un-minimised if it was), raises it and makes it active.
// `token` is the activation token or startup id the later start was launched
// with (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), empty when there is none.
void bringToFront(QWindow* window, const QString& token = {});

// Per OS. Called by a later start before it hands over to the running
// instance: Windows lets only the foreground process give the focus away.
void allowHandOver();
// Per OS: asks for the activation as the user's request.
void takeForeground(QWindow* window, const QString& token);

}  // namespace window_front
