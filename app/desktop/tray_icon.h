#pragma once
// The app's icon in the desktop's notification area (the tray on Windows, a
// StatusNotifierItem on Linux desktops that host one). Its picture and
// tooltip show the connection state, with the region while a connection is
// wanted; its menu offers Connect or Disconnect (the power button's action,
// through the connection controller), Show and Quit. A click on the icon
// shows the window. It exists as long as the window does, in the current
// language.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/connection/vpn_backend.h"

class HomeController;
class LanguageController;
class QAction;
class QMenu;
class QSystemTrayIcon;

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // `home` gives the state and takes Connect / Disconnect; `showWindow` and
  // `quit` are the other two entries. `language` (may be null) tells when
  // the texts change.
  TrayIcon(HomeController* home, LanguageController* language, std::function<void()> showWindow,
           std::function<void()> quit, QObject* parent = nullptr);
  ~TrayIcon() override;

  QSystemTrayIcon* systemTrayIcon() const { return _tray.get(); }

  // The app's logo with a dot in the state's colour: grey while
  // disconnected, orange while connecting or reconnecting, green connected.
  static QIcon picture(ConnectionState state);

 private:
  void _update();
  void _onActivated(int reason);

  QPointer<HomeController> _home;
  std::function<void()> _showWindow;
  std::unique_ptr<QMenu> _menu;
  std::unique_ptr<QSystemTrayIcon> _tray;
  QAction* _toggle = nullptr;
  QAction* _show = nullptr;
  QAction* _quit = nullptr;
  std::optional<ConnectionState> _pictureState;  // the state the picture shows
};
