/*
 * Turns the connection controller's state changes into notifications by comparing each new state
 * with the previous one and with three flags gathered on the way. stopRequested has to arrive
 * before the Disconnected it leads to, because the flag it sets is what silences that notice.
 */
#include "app/desktop/connection_notices.h"

#include "app/base/app_translations.h"
#include "app/connection/home_controller.h"
#include "app/platform/desktop_notifier.h"

ConnectionNotices::ConnectionNotices(HomeController* home, DesktopNotifier* notifier,
                                     QObject* parent)
    : QObject(parent), _home(home), _notifier(notifier) {
  if (!home) return;
  _state = home->vpnState();
  connect(home, &HomeController::stopRequested, this, [this] { _userStopped = true; });
  connect(home, &HomeController::vpnStateChanged, this, &ConnectionNotices::_onState);
}

void ConnectionNotices::_onState() {
  const ConnectionState before = _state;
  if (!_home) return;
  _state = _home->vpnState();
  if (_state == ConnectionStates::Disconnected) {
    const bool asked = _userStopped;
    const bool wasUp = _wasUp;
    // Cleared before the early return, so that a silent stop leaves nothing behind for the next
    // connection.
    _userStopped = _wasUp = _lost = false;
    if (asked) return;
    if (wasUp) {
      _notify("notice_lost_title", "notice_ended_body");
    } else {
      _notify("notice_failed_title", "notice_failed_body");
    }
  } else if (_state == ConnectionStates::Connected) {
    _wasUp = true;
    if (_lost) _notify("notice_back_title", "notice_back_body");
    _lost = false;
  } else if (_state == ConnectionStates::Reconnecting) {
    // Connected, Reconnecting, Disconnected gives two notices, the loss and then the end; a
    // repeated Reconnecting adds none.
    if (before == ConnectionStates::Connected) {
      _lost = true;
      _notify("notice_lost_title", "notice_lost_body");
    }
  } else if (before == ConnectionStates::Disconnected) {  // a new connection starts
    // A stop requested while already disconnected may have left its flag set, which would silence
    // this connection's failure.
    _userStopped = _wasUp = _lost = false;
  }
}

void ConnectionNotices::_notify(const char* titleKey, const char* bodyKey) {
  if (!_notifier) return;
  _notifier->notify(AppTranslations::appName(), AppTranslations::tr(QString::fromLatin1(titleKey)),
                    AppTranslations::tr(QString::fromLatin1(bodyKey)));
}
