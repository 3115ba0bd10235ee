/*
 * Queues dialog requests and presents them one at a time, the head of _queue being the current
 * one. finish() completes the request's future and emits answered(), which leads _onAnswered() to
 * drop the request and, if it was the head, announce the next through currentChanged().
 */
#include "app/shell/dialog_host.h"

#include <QTimer>

DialogRequest::DialogRequest(QString component, QVariantMap params, QObject* parent)
    : QObject(parent), _component(std::move(component)), _params(std::move(params)) {
  _promise.start();
}

DialogRequest::~DialogRequest() {
  // A request dropped unanswered still finishes its future.
  if (!_finished) {
    _promise.addResult(QVariant());
    _promise.finish();
  }
}

QUrl DialogRequest::url() const {
  if (_component.contains(QLatin1Char(':'))) return QUrl(_component);
  return QUrl(QStringLiteral("qrc:/Velmora/qml/widgets/") + _component + QStringLiteral(".qml"));
}

void DialogRequest::finish(const QVariant& result) {
  if (_finished) return;
  // Set before the future and the signal, so a listener that calls finish() again is turned away.
  _finished = true;
  _result = result;
  _promise.addResult(result);
  _promise.finish();
  emit answered(result);
}

DialogHost& DialogHost::instance() {
  static DialogHost* h = new DialogHost();  // lives for the process
  return *h;
}

DialogHost::DialogHost(QObject* parent) : QObject(parent) {}

QFuture<QVariant> DialogHost::show(const QString& component, const QVariantMap& params) {
  return open(component, params)->future();
}

DialogRequest* DialogHost::open(const QString& component, const QVariantMap& params) {
  auto* request = new DialogRequest(component, params, this);
  connect(request, &DialogRequest::answered, this, [this, request] { _onAnswered(request); });
  _queue.append(request);
  // A size of 1 means the queue was empty; otherwise the request waits for those ahead of it.
  if (_queue.size() == 1) _advance();
  return request;
}

void DialogHost::_advance() {
  emit currentChanged();
  DialogRequest* request = current();
  if (!request || !_responder) return;
  // Answered on the next turn, as a user would, never inside show().
  QTimer::singleShot(0, request, [this, request] {
    // The request may have been answered, or the responder switched off, since the timer was set.
    if (!_responder || request->isFinished()) return;
    if (auto answer = _responder(*request)) request->finish(*answer);
  });
}

void DialogHost::_onAnswered(DialogRequest* request) {
  // Must be read before the removal, which changes the head. A request answered while still
  // waiting leaves without disturbing the one shown.
  const bool wasCurrent = current() == request;
  _queue.removeOne(request);
  // Deferred because this runs inside the request's own answered() signal.
  request->deleteLater();
  if (wasCurrent) _advance();
}

void DialogHost::reset() {
  const auto waiting = _queue;
  _queue.clear();
  for (auto* r : waiting) {
    // Keeps finish() from coming back into _onAnswered(); other listeners still get the empty
    // answer.
    r->disconnect(this);
    r->finish();
    r->deleteLater();
  }
  emit currentChanged();
}
