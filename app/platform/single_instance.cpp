#include "app/platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "app/platform/window_front.h"

namespace {

constexpr qint64 kMaxMessage = 64 * 1024;
constexpr int kReadMs = 5000;  // a caller that says nothing is dropped after it
constexpr int kConnectMs = 1000;
constexpr int kRetryMs = 100;

int remainingMs(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      _folder(folder),
      _lock(QDir(folder).filePath(QStringLiteral("instance.lock"))) {
  // Only a holder that is gone makes the lock stale: the default would take
  // it from a run that has simply been open for a while.
  _lock.setStaleLockTime(0);
  connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
}

SingleInstance::~SingleInstance() { _server.close(); }

QString SingleInstance::socketName(const QString& folder) {
  const QByteArray path = QDir::cleanPath(QDir(folder).absolutePath()).toUtf8();
  return QStringLiteral("velmoravpn-") +
         QString::fromLatin1(
             QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(24));
}

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, int answerMs) {
  QDir().mkpath(_folder);
  const QDeadlineTimer deadline(answerMs);
  for (;;) {
    if (_lock.tryLock(0)) {
      _listen();
      return Claim::Primary;
    }
    if (_lock.error() != QLockFile::LockFailedError) {
      // The data folder cannot hold files, so no proxy backup can be written
      // either and nothing would change the system proxy: run alone.
      qWarning().noquote() << "cannot take the instance lock in" << _folder;
      return Claim::Primary;
    }
    if (_handOver(arguments, remainingMs(deadline))) return Claim::HandedOver;
    // The holder may still be starting (not listening yet) or just ending.
    if (deadline.hasExpired()) return Claim::NoAnswer;
    QThread::msleep(kRetryMs);
  }
}

bool SingleInstance::_listen() {
  const QString name = socketName(_folder);
  // A socket file left by a run that crashed: nobody listens on it, since
  // whoever would has to hold the lock we hold now.
  QLocalServer::removeServer(name);
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  if (_server.listen(name)) return true;
  qWarning().noquote() << "later starts cannot reach this run:" << _server.errorString();
  return false;
}

void SingleInstance::_onConnection() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kReadMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    auto read = [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage) {
          socket->abort();
          socket->deleteLater();
        }
        return;
      }
      const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine(kMaxMessage + 1));
      if (!doc.isObject()) {  // not one of our starts
        socket->abort();
        socket->deleteLater();
        return;
      }
      QStringList arguments;
      for (const QJsonValue& v : doc.object().value(QStringLiteral("arguments")).toArray())
        arguments << v.toString();
      const QString token = doc.object().value(QStringLiteral("activationToken")).toString();
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      emit activationRequested(arguments, token);
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    read();  // bytes that came with the connection
  }
}

bool SingleInstance::_handOver(const QStringList& arguments, int waitMs) {
  QLocalSocket socket;
  socket.connectToServer(socketName(_folder));
  if (!socket.waitForConnected(std::min(waitMs, kConnectMs))) return false;
  const QDeadlineTimer deadline(waitMs);
  // The running instance may then take the foreground from this one.
  window_front::allowHandOver();
  // Wayland launchers hand over an activation token, X11 ones a startup id.
  QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  if (token.isEmpty()) token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  const QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                            {QStringLiteral("activationToken"), token}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
  if (!socket.waitForBytesWritten(remainingMs(deadline))) return false;
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < 16 &&
         (socket.bytesAvailable() > 0 || socket.waitForReadyRead(remainingMs(deadline)))) {
    answer += socket.readAll();
  }
  return answer.startsWith("ok\n");
}
