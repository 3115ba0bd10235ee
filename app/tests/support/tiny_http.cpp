/*
 * Serves canned replies on a loopback port. Each accepted socket gathers its request until the
 * headers are complete, then the path picks a route, which writes the reply and closes the
 * connection now or later. The request so far and the served mark are kept as properties on the
 * socket itself, so connections do not mix.
 */
#include "app/tests/support/tiny_http.h"

#include <algorithm>
#include <memory>

namespace {

// A negative length leaves Content-Length out, and the body then ends when the connection closes.
QByteArray head(int code, qsizetype length) {
  return "HTTP/1.1 " + QByteArray::number(code) +
         (length >= 0 ? " X\r\nContent-Length: " + QByteArray::number(length) : " X") +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
}

constexpr qint64 kChunk = 64 * 1024;

}  // namespace

TinyHttp::TinyHttp(QObject* parent) : QObject(parent) {
  connect(&_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = _server.nextPendingConnection()) {
      s->setParent(this);
      connect(s, &QTcpSocket::readyRead, this, [this, s] { _serve(s); });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

// Port 0 lets the system pick a free port, so url() is only useful after this.
bool TinyHttp::listen() { return _server.listen(QHostAddress::LocalHost, 0); }

QString TinyHttp::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
}

void TinyHttp::_serve(QTcpSocket* socket) {
  // Marked before the route runs, so data arriving later cannot trigger a second reply.
  if (socket->property("served").toBool()) return;
  QByteArray request = socket->property("request").toByteArray() + socket->readAll();
  socket->setProperty("request", request);
  // The request may come in pieces, so wait for the blank line that ends the headers.
  if (!request.contains("\r\n\r\n")) return;
  socket->setProperty("served", true);
  // "GET /a?b=1 HTTP/1.1" gives "/a?b=1": the query is part of the key for both routes and counts.
  const QString path = QString::fromLatin1(request.split(' ').value(1));
  // Counted before the lookup, so requests answered with 404 count too.
  _counts[path] += 1;
  const auto it = _routes.constFind(path);
  if (it == _routes.cend()) {
    status(404)(socket);
    return;
  }
  (*it)(socket);
}

TinyHttp::Route TinyHttp::ok(const QByteArray& body) {
  return [body](QTcpSocket* s) {
    s->write(head(200, body.size()) + body);
    s->disconnectFromHost();
  };
}

TinyHttp::Route TinyHttp::status(int code) {
  return [code](QTcpSocket* s) {
    const QByteArray body = "no";
    s->write(head(code, body.size()) + body);
    s->disconnectFromHost();
  };
}

TinyHttp::Route TinyHttp::cutOff(const QByteArray& body, int sent) {
  return [body, sent](QTcpSocket* s) {
    // With body "abcdef" and sent 2, the header promises 6 bytes and only "ab" follows.
    s->write(head(200, body.size()) + body.left(sent));
    s->flush();
    s->disconnectFromHost();
  };
}

TinyHttp::Route TinyHttp::stream(qint64 total, bool announce) {
  return [total, announce](QTcpSocket* s) {
    // Shared, because the count must outlive this call: the handler below runs again each time the
    // socket has written something.
    auto left = std::make_shared<qint64>(total);
    auto more = [s, left] {
      if (s->state() != QAbstractSocket::ConnectedState) return;
      // Keep at most two chunks queued in the socket.
      while (*left > 0 && s->bytesToWrite() < 2 * kChunk) {
        // A total of 150000 goes out as chunks of 65536, 65536 and 18928 bytes.
        const qint64 n = std::min(kChunk, *left);
        s->write(QByteArray(n, '['));
        *left -= n;
      }
      // Close only once the queue is empty. With a total of 0 this happens after the header has
      // been written.
      if (*left == 0 && s->bytesToWrite() == 0) s->disconnectFromHost();
    };
    QObject::connect(s, &QTcpSocket::bytesWritten, s, more);
    s->write(head(200, announce ? total : -1));
    more();
  };
}

void TinyHttp::finishReply(QTcpSocket* socket, const QByteArray& rest) {
  socket->write(rest);
  socket->disconnectFromHost();
}
