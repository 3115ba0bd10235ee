#pragma once
// The seam for launching the tunnel programs: a child process with piped
// standard input, output and error. QtChildProcess is the real one (QProcess);
// tests put in their own through ProcessVpnBackend's seams.

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class ChildProcess : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Starts the program; false with *error set when it cannot be started.
  virtual bool start(const QString& program, const QStringList& arguments,
                     const QString& workingFolder, QString* error) = 0;
  // Closes the child's standard input (the programs end when it closes).
  virtual void closeStdin() = 0;
  virtual void kill() = 0;

 signals:
  void stdoutData(const QByteArray& bytes);
  void stderrData(const QByteArray& bytes);
  // Once, after the last output; -1 when the process crashed or was killed.
  void exited(int code);
};

using ProcessLauncher = std::function<std::unique_ptr<ChildProcess>()>;

class QtChildProcess : public ChildProcess {
  Q_OBJECT
 public:
  explicit QtChildProcess(QObject* parent = nullptr);
  ~QtChildProcess() override;
  bool start(const QString& program, const QStringList& arguments, const QString& workingFolder,
             QString* error) override;
  void closeStdin() override { _process.closeWriteChannel(); }
  void kill() override { _process.kill(); }

 private:
  QProcess _process;
};
