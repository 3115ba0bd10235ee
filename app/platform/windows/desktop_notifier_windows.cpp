#include <QSystemTrayIcon>

#include "app/platform/desktop_notifier.h"

namespace {

// The tray icon's balloon, which Windows shows as a toast of the app.
class TrayBalloonNotifier : public DesktopNotifier {
 public:
  explicit TrayBalloonNotifier(QSystemTrayIcon* tray) : _tray(tray) {}
  void notify(const QString&, const QString& title, const QString& body) override {
    if (_tray && _tray->isVisible()) _tray->showMessage(title, body, _tray->icon());
  }

 private:
  QSystemTrayIcon* _tray;
};

}  // namespace

std::unique_ptr<DesktopNotifier> createDesktopNotifier(QSystemTrayIcon* tray) {
  return std::make_unique<TrayBalloonNotifier>(tray);
}
