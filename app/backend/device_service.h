#pragma once
// The machine's stable identifier, the once-per-run device report and the
// six-character device code derived from the identifier.

#include <QFuture>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

class DeviceService {
 public:
  static constexpr const char* kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

  // Sends the report once per run; a failed report is not retried.
  static QFuture<void> report();
  // The device code, made on first call; empty when there is no identifier.
  static QString ensureTjmCode();
  // The machine identifier, else the stored installation identifier (made once).
  static QString _deviceId();
  static QMap<QString, QString> _deviceInfo();
  static QString _codeFrom(const QString& identifier);

  // Seams for tests: the machine identifier source, and a fresh run.
  static void setMachineIdProvider(std::function<std::optional<QString>()> provider);
  static void resetForTests();
};
