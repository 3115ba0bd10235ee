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

struct Outcome {
  int status = 0;  // HTTP status; 0 when no reply came
  QByteArray body;
  QString transportError;  // set when no reply came (network, time-out)
  bool ok() const { return transportError.isEmpty(); }
};

inline QNetworkRequest request(const QString& url, int timeoutMs = 0) {
  QNetworkRequest req{QUrl(url)};
  if (timeoutMs > 0) req.setTransferTimeout(timeoutMs);
  return req;
}

// Runs `done` once the reply ends, unless `context` is gone by then.
inline void onFinished(QNetworkReply* reply, QObject* context,
                       std::function<void(const Outcome&)> done) {
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    Outcome o;
    o.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    o.body = reply->readAll();
    if (o.status == 0) {
      o.transportError = reply->error() == QNetworkReply::OperationCanceledError
                             ? QStringLiteral("request timed out")
                             : reply->errorString();
    }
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
