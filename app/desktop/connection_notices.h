#pragma once
// Desktop notifications about the connection that the user did not cause:
//   connected -> reconnecting          "lost" (the tunnel is being rebuilt)
//   reconnecting -> connected          "back" (after a "lost")
//   a connection that never came up ends           "failed"
//   a connection that was up ends by itself         "ended"
// A disconnect the user asked for (power button, tray, mode or region
// change) says nothing. Texts in the current language.

#include <QObject>
#include <QPointer>

#include "app/connection/vpn_backend.h"

class DesktopNotifier;
class HomeController;

class ConnectionNotices : public QObject {
  Q_OBJECT
 public:
  // Both must outlive this object (the controller may go first).
  ConnectionNotices(HomeController* home, DesktopNotifier* notifier, QObject* parent = nullptr);

 private:
  void _onState();
  void _notify(const char* titleKey, const char* bodyKey);

  QPointer<HomeController> _home;
  DesktopNotifier* _notifier;
  ConnectionState _state = ConnectionStates::Disconnected;
  bool _userStopped = false;  // the coming Disconnected is the user's
  bool _wasUp = false;        // this connection has been connected
  bool _lost = false;         // a "lost" is showing
};
