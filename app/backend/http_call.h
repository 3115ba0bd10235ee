#pragma once
// The few steps every backend call shares: build the request, wait for the
// reply on the UI thread, and hand its outcome over in one value.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>

namespace http_call {

// What a JSON reply may hold: far above any real catalogue or notice list,
// far below what would strain the app. A longer reply fails the call.
constexpr qint64 kMaxJsonReplyBytes = 4 * 1024 * 1024;
// How much of a reply may wait unread between two reads; the transport
// stops reading the socket beyond it, so a fast sender cannot flood memory.
constexpr qint64 kReadBufferBytes = 256 * 1024;

struct Outcome {
  int status = 0;  // HTTP status; 0 when no usable reply came
  QByteArray body;
  QString transportError;  // set when no usable reply came (network, time-out, too large)
  bool ok() const { return transportError.isEmpty(); }
};

inline QString tooLargeError(qint64 maxBytes) {
  return QStringLiteral("reply larger than %1 bytes").arg(maxBytes);
}

// The length the reply's header announces, or -1.
inline qint64 announcedLength(QNetworkReply* reply) {
  const QVariant v = reply->header(QNetworkRequest::ContentLengthHeader);
  return v.isValid() ? v.toLongLong() : -1;
}

inline QNetworkRequest request(const QString& url, int timeoutMs = 0) {
  QNetworkRequest req{QUrl(url)};
  if (timeoutMs > 0) req.setTransferTimeout(timeoutMs);
  return req;
}

// Runs `done` once the reply ends, unless `context` is gone by then. The body
// is read as it streams and may hold at most `maxBytes`: a reply announcing
// or sending more is aborted and fails like a reply that never came.
inline void onFinished(QNetworkReply* reply, QObject* context,
                       std::function<void(const Outcome&)> done,
                       qint64 maxBytes = kMaxJsonReplyBytes) {
  reply->setReadBufferSize(kReadBufferBytes);
  struct Body {
    QByteArray bytes;
    bool tooLarge = false;
  };
  auto body = std::make_shared<Body>();
  auto refuse = [reply, body] {
    body->tooLarge = true;
    body->bytes = QByteArray();
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, context,
                   [reply, body, maxBytes, refuse] {
                     if (!body->tooLarge && announcedLength(reply) > maxBytes) refuse();
                   });
  QObject::connect(reply, &QNetworkReply::readyRead, context, [reply, body, maxBytes, refuse] {
    if (body->tooLarge) return;
    if (body->bytes.size() + reply->bytesAvailable() > maxBytes) return refuse();
    body->bytes += reply->readAll();
  });
  QObject::connect(
      reply, &QNetworkReply::finished, context, [reply, body, maxBytes, done = std::move(done)] {
        Outcome o;
        if (body->bytes.size() + reply->bytesAvailable() > maxBytes) body->tooLarge = true;
        if (body->tooLarge) {
          o.transportError = tooLargeError(maxBytes);
        } else {
          o.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
          o.body = body->bytes + reply->readAll();
          if (o.status == 0) {
            o.transportError = reply->error() == QNetworkReply::OperationCanceledError
                                   ? QStringLiteral("request timed out")
                                   : reply->errorString();
          }
        }
        body->bytes = QByteArray();
        reply->deleteLater();
        done(o);
      });
}

// Decodes a JSON body; `error` says why when it is not JSON.
inline QJsonDocument decode(const QByteArray& body, QString* error) {
  QJsonParseError pe;
  QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
  if (pe.error != QJsonParseError::NoError && error)
    *error = QStringLiteral("FormatException: ") + pe.errorString();
  return doc;
}

// A promise already started, shared with the callback that finishes it.
template <class T>
std::shared_ptr<QPromise<T>> started() {
  auto p = std::make_shared<QPromise<T>>();
  p->start();
  return p;
}

}  // namespace http_call
