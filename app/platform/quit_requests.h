#pragma once
// Quit requests that come from outside the window: Ctrl-C in the terminal
// that started the app, SIGTERM or SIGHUP at logout. They quit through the
// event loop like closing the window does, so the exit hook stops the tunnel
// and restores the user's proxy settings first. One implementation per OS.

class QCoreApplication;

namespace quit_requests {

// Call once, after the application object exists.
void install(QCoreApplication* app);

}  // namespace quit_requests
