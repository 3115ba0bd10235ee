#pragma once
// One running app per user: two runs would both manage the system proxy,
// and the second's start-up repair would put the user's settings back under
// the first's tunnel. The first run holds a lock file in the app's data
// folder and listens on a local socket named after that folder; a second
// run hands its arguments to the first (which raises its window) and ends.
//
// A lock left by a run that crashed (its process is gone) is taken over, so
// that run's proxy repair still happens. The lock is never taken over from a
// live process, however old it is.
//
// Wire (same user, same machine): the second run writes one line of compact
// JSON, {"arguments":[...],"activationToken":"..."} (the token or startup id
// the desktop launched it with, so the first may take the focus); the first
// answers "ok\n" and raises its window.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    Primary,     // this run is the one: go on starting
    HandedOver,  // a running instance took the arguments: end now
    NoAnswer,    // one runs but did not answer in time: end without touching anything
  };

  // `folder` holds the lock file "instance.lock" and names the socket.
  explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock, or hands `arguments` to the instance that holds it.
  // Waits at most `answerMs` for a running instance to answer.
  Claim claim(const QStringList& arguments, int answerMs = 5000);

  // The local socket's name for a folder: the same for every run of the
  // same user with the same data folder.
  static QString socketName(const QString& folder);

 signals:
  // A later start asked for the window (Primary only).
  void activationRequested(const QStringList& arguments, const QString& activationToken);

 private:
  bool _listen();
  void _onConnection();
  bool _handOver(const QStringList& arguments, int waitMs);

  QString _folder;
  QLockFile _lock;
  QLocalServer _server;
};
