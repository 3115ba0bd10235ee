/*
 * Sends notices over the session bus and remembers the id the service returns, so that the next
 * notice can replace the last. Without a session bus a notice is dropped silently.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QVariantMap>

#include "app/platform/desktop_notifier.h"

namespace {

// org.freedesktop.Notifications.Notify, asynchronously: the UI never waits
// for the notification service.
class FreedesktopNotifier : public DesktopNotifier {
 public:
  void notify(const QString& appName, const QString& title, const QString& body) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("velmoravpn")}};
    // The service checks the argument types, so the id must stay a uint and the timeout a qint32.
    // An id of 0 asks for a new notice, and a timeout of -1 leaves the duration to the service.
    call << appName << _lastId << QStringLiteral("velmoravpn") << title << body << QStringList()
         << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &_context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &_context, [this, watcher] {
      const QDBusPendingReply<uint> reply = *watcher;
      // An error reply keeps the former id.
      if (reply.isValid()) _lastId = reply.value();
      watcher->deleteLater();
    });
  }

 private:
  uint _lastId = 0;  // the notice a new one replaces
  // The watchers are its children, so none can call back into a destroyed notifier.
  QObject _context;  // the pending replies end with the notifier
};

}  // namespace

std::unique_ptr<DesktopNotifier> createDesktopNotifier(QSystemTrayIcon*) {
  return std::make_unique<FreedesktopNotifier>();
}
