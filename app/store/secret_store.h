#pragma once
// The operating system's secret store (Windows Credential Manager, the
// Secret Service on Linux), through QtKeychain, for the session token. Writes
// and removals run in the background, one after another in the order they
// were asked for; a read waits for its answer (it is used at start, before
// any screen). Every call ends within kTimeoutMs, as Unavailable when no
// store answers by then.

#include <QObject>
#include <QString>
#include <functional>

class SecretStore : public QObject {
  Q_OBJECT
 public:
  enum class Result { Ok, NotFound, Unavailable };
  static constexpr int kTimeoutMs = 5000;

  // Entries are named `key` under `service` (the app's name).
  explicit SecretStore(QString service, QObject* parent = nullptr);

  Result read(const QString& key, QString* value);
  void write(const QString& key, const QString& value, std::function<void(Result)> done = {});
  void remove(const QString& key, std::function<void(Result)> done = {});
  // Background calls not yet answered.
  int pending() const { return _pending; }
  // False when the build has no secret-store library.
  static bool supported();

 private:
  QString _service;
  int _pending = 0;
};
