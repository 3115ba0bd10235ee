#pragma once
// A loopback HTTP server for tests that need replies the reference backend
// does not give: a body cut off half way, a reply held back until the test
// says so. Each route answers one GET; requests are counted per path.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

class TinyHttp : public QObject {
  Q_OBJECT
 public:
  // Writes the reply (or part of it) to the socket; it may keep the socket to
  // finish later.
  using Route = std::function<void(QTcpSocket*)>;

  explicit TinyHttp(QObject* parent = nullptr);

  bool listen();
  QString url(const QString& path) const;
  void route(const QString& path, Route r) { _routes.insert(path, std::move(r)); }
  int count(const QString& path) const { return _counts.value(path); }

  // Ready-made routes.
  static Route ok(const QByteArray& body);
  static Route status(int code);
  // Promises `total` bytes, sends `sent` of them and closes the connection.
  static Route cutOff(const QByteArray& body, int sent);
  // Sends `total` bytes of filler with status 200, a little at a time as
  // the client reads, so the server never holds more than a chunk; with
  // `announce` the header says the length, else the closing connection ends
  // the body.
  static Route stream(qint64 total, bool announce);
  static void finishReply(QTcpSocket* socket, const QByteArray& rest);

 private:
  void _serve(QTcpSocket* socket);

  QTcpServer _server;
  QHash<QString, Route> _routes;
  QHash<QString, int> _counts;
};
