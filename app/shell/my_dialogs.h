#pragma once
// Messages for the user from anywhere in the app. C++ callers use the static
// functions; the QML root shows each request as a message bar (queued, one at
// a time).

#include <QObject>

#include <QString>
#include <QStringList>
#include "app/shell/dialog_host.h"

class MyDialogs : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString lastTitle READ lastTitle NOTIFY messageRequested)
  Q_PROPERTY(QString lastMessage READ lastMessage NOTIFY messageRequested)

 public:
  static MyDialogs& instance();

  // The message bar titled "Error": white text on the red accent at 90 %.
  static void error(const QString& message);
  // A transient message bar with any title (e.g. "Error" / a server reply).
  static void notify(const QString& title, const QString& message);
  // The same at the bottom of the window, in the theme's primary text colour
  // on the card surface (the account service's messages).
  static void notifyBottom(const QString& title, const QString& message);

  Q_INVOKABLE void showError(const QString& message) { error(message); }
  Q_INVOKABLE void showBottom(const QString& title, const QString& message) {
    notifyBottom(title, message);
  }
  // The privacy consent dialog; answered (true when agreed) when it closes.
  Q_INVOKABLE DialogRequest* showConsentDialog();

  QString lastTitle() const { return _lastTitle; }
  QString lastMessage() const { return _lastMessage; }
  int count() const { return _count; }

 signals:
  // kind: "error", "info" (both at the top) or "bottom".
  void messageRequested(const QString& kind, const QString& title, const QString& message);

 private:
  void _emit(const QString& kind, const QString& title, const QString& message);
  QString _lastTitle;
  QString _lastMessage;
  int _count = 0;
};
