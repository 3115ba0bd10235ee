/*
 * Wraps a QProcess and turns its signals into stdoutData, stderrData and exited. start() waits
 * until the launch has succeeded or failed; output and the end then arrive as signals.
 */
#include "app/connection/child_process.h"

QtChildProcess::QtChildProcess(QObject* parent) : ChildProcess(parent) {
  connect(&_process, &QProcess::readyReadStandardOutput, this,
          [this] { emit stdoutData(_process.readAllStandardOutput()); });
  connect(&_process, &QProcess::readyReadStandardError, this,
          [this] { emit stderrData(_process.readAllStandardError()); });
  connect(&_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    // Output still buffered is delivered before the end.
    if (const QByteArray out = _process.readAllStandardOutput(); !out.isEmpty())
      emit stdoutData(out);
    if (const QByteArray err = _process.readAllStandardError(); !err.isEmpty())
      emit stderrData(err);
    emit exited(status == QProcess::NormalExit ? code : -1);
  });
}

QtChildProcess::~QtChildProcess() {
  // The kill is followed by a wait of up to 2 seconds, so the program can end before the QProcess
  // member is destroyed.
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(2000);
  }
}

bool QtChildProcess::start(const QString& program, const QStringList& arguments,
                           const QString& workingFolder, QString* error) {
  _process.setProgram(program);
  _process.setArguments(arguments);
  _process.setWorkingDirectory(workingFolder);
  _process.setProcessChannelMode(QProcess::SeparateChannels);
  _process.start(QIODevice::ReadWrite);
  // Blocks the caller for up to 10 seconds. A program that cannot be launched emits no finished
  // signal, so this result is the sole report of it.
  if (_process.waitForStarted(10000)) return true;
  if (error) *error = _process.errorString();
  return false;
}
