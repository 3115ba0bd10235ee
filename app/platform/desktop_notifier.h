#pragma once
// Desktop notifications beside other programs' ones, one implementation per
// OS: on Linux the freedesktop Notifications service on the session bus
// (the one every desktop's notification area serves), on Windows a balloon
// of the app's tray icon. A notice replaces the one the app showed before,
// so a "back again" does not stand beside the "lost" it answers. Failures
// (no notification service, no tray) are silent.

#include <QString>
#include <memory>

class QSystemTrayIcon;

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // `appName` is the app's display name in the current language.
  virtual void notify(const QString& appName, const QString& title, const QString& body) = 0;
};

// `tray` carries the balloons where the OS shows notifications through it;
// it must outlive the notifier.
std::unique_ptr<DesktopNotifier> createDesktopNotifier(QSystemTrayIcon* tray);
