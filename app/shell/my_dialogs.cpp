#include "app/shell/my_dialogs.h"

#include <QCoreApplication>
#include <QThread>

MyDialogs& MyDialogs::instance() {
  static MyDialogs* d = new MyDialogs();
  return *d;
}

void MyDialogs::error(const QString& message) {
  instance()._emit(QStringLiteral("error"), QStringLiteral("Error"), message);
}

DialogRequest* MyDialogs::showConsentDialog() {
  return DialogHost::instance().open(QStringLiteral("ConsentDialog"));
}

void MyDialogs::notify(const QString& title, const QString& message) {
  instance()._emit(QStringLiteral("info"), title, message);
}

void MyDialogs::notifyBottom(const QString& title, const QString& message) {
  instance()._emit(QStringLiteral("bottom"), title, message);
}

void MyDialogs::_emit(const QString& kind, const QString& title, const QString& message) {
  // All app logic runs on the UI thread; a stray call from elsewhere is
  // handed over rather than touching QML from a worker.
  if (QCoreApplication::instance() && QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, kind, title, message] { _emit(kind, title, message); }, Qt::QueuedConnection);
    return;
  }
  _lastTitle = title;
  _lastMessage = message;
  ++_count;
  emit messageRequested(kind, title, message);
}
