#pragma once
// The machine's stable identifier, the once-per-run device report and the
// six-character device code derived from the identifier.

#include <QFuture>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QNetworkAccessManager;

// One for the run, made by the composition root.
class DeviceService {
 public:
  static constexpr const char* kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  // Where the machine identifier comes from.
  using MachineId = std::function<std::optional<QString>()>;

  // `machineId`: default the system's.
  explicit DeviceService(MachineId machineId = {});
  ~DeviceService();

  // Sends the report once for this object (the run); a failed report is not retried.
  QFuture<void> report();
  // The device code, made on first call; empty when there is no identifier.
  QString ensureTjmCode();
  // The machine identifier, else the stored installation identifier (made once).
  QString _deviceId();
  QMap<QString, QString> _deviceInfo();
  static QString _codeFrom(const QString& identifier);

 private:
  MachineId _machineId;
  bool _reported = false;
  QString _code;
  QObject _context;  // replies answer on it
  QNetworkAccessManager* _net;
};
