/*
 * Reads, writes and deletes entries in the system's secret store, running one QtKeychain job per
 * call under a time limit. Each call hands its job to one shared runner, which reports the answer
 * or the time-out, whichever comes first. Reading blocks in a local event loop, while writing and
 * removing return at once and count as pending until answered. Without the library every call ends
 * as Unavailable.
 */
#include "app/store/secret_store.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#ifdef VELMORA_HAS_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

SecretStore::SecretStore(QString service, QObject* parent)
    : QObject(parent), _service(std::move(service)) {}

#ifdef VELMORA_HAS_KEYCHAIN

namespace {

SecretStore::Result resultOf(const QKeychain::Job* job) {
  switch (job->error()) {
    case QKeychain::NoError: return SecretStore::Result::Ok;
    case QKeychain::EntryNotFound: return SecretStore::Result::NotFound;
    default:
      // Pref says once per run that the token stays in the file.
      qDebug().noquote() << "secret store:" << job->errorString();
      return SecretStore::Result::Unavailable;
  }
}

// Runs `job`, calls `done` once with its result, or with Unavailable when it
// has not answered within the time-out (its late answer is then ignored).
void runJob(QKeychain::Job* job, QObject* context,
            std::function<void(QKeychain::Job*, bool timedOut)> done) {
  // Shared by both callbacks below, since the job and the timer can each fire: an answer after
  // 4900 ms sets it, and the timer at 5000 ms then returns early.
  auto answered = std::make_shared<bool>(false);
  auto finish = [answered, done](QKeychain::Job* j, bool timedOut) {
    if (*answered) return;
    *answered = true;
    done(j, timedOut);
  };
  job->setAutoDelete(true);
  // `context` bounds both callbacks: once it is destroyed neither runs, so `done` may refer to
  // things that live as long as it does.
  QObject::connect(job, &QKeychain::Job::finished, context,
                   [finish](QKeychain::Job* j) { finish(j, false); });
  QTimer::singleShot(SecretStore::kTimeoutMs, context,
                     [finish, job = QPointer<QKeychain::Job>(job)] { finish(job.data(), true); });
  job->start();
}

}  // namespace

bool SecretStore::supported() { return true; }

SecretStore::Result SecretStore::read(const QString& key, QString* value) {
  auto* job = new QKeychain::ReadPasswordJob(_service);
  job->setKey(key);
  QEventLoop loop;
  Result result = Result::Unavailable;
  // The loop is the context, so a late answer cannot reach these locals after the return. `value`
  // is written only on Ok.
  runJob(job, &loop, [&](QKeychain::Job* j, bool timedOut) {
    if (timedOut) {
      qInfo().noquote() << "secret store: no answer within" << kTimeoutMs << "ms";
    } else {
      result = resultOf(j);
      if (result == Result::Ok && value)
        *value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
    }
    loop.quit();
  });
  loop.exec();
  return result;
}

void SecretStore::write(const QString& key, const QString& value,
                        std::function<void(Result)> done) {
  auto* job = new QKeychain::WritePasswordJob(_service);
  job->setKey(key);
  job->setTextData(value);
  // Counted before the job starts and taken back in the callback, on a time-out as well.
  ++_pending;
  runJob(job, this, [this, done](QKeychain::Job* j, bool timedOut) {
    --_pending;
    const Result r = timedOut ? Result::Unavailable : resultOf(j);
    if (done) done(r);
  });
}

void SecretStore::remove(const QString& key, std::function<void(Result)> done) {
  auto* job = new QKeychain::DeletePasswordJob(_service);
  job->setKey(key);
  ++_pending;
  runJob(job, this, [this, done](QKeychain::Job* j, bool timedOut) {
    --_pending;
    const Result r = timedOut ? Result::Unavailable : resultOf(j);
    if (done) done(r);
  });
}

#else  // built without QtKeychain: there is no store to ask

bool SecretStore::supported() { return false; }

SecretStore::Result SecretStore::read(const QString&, QString*) { return Result::Unavailable; }

void SecretStore::write(const QString&, const QString&, std::function<void(Result)> done) {
  // Deferred to the event loop, so `done` never runs inside the caller's own call.
  if (done) QTimer::singleShot(0, this, [done] { done(Result::Unavailable); });
}

void SecretStore::remove(const QString&, std::function<void(Result)> done) {
  if (done) QTimer::singleShot(0, this, [done] { done(Result::Unavailable); });
}

#endif
