#pragma once
// Waiting on a QFuture from the UI thread without blocking it.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <utility>

// Calls `done(future)` on `context`'s thread once `future` has finished,
// also when it was cancelled (QFuture::then skips its continuation then).
// Nothing happens if `context` is gone first.
template <class T, class F>
void whenFinished(const QFuture<T>& future, QObject* context, F done) {
  auto* watcher = new QFutureWatcher<T>(context);
  QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                   [watcher, done = std::move(done)]() mutable {
                     watcher->deleteLater();
                     done(watcher->future());
                   });
  watcher->setFuture(future);
}
