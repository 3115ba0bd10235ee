/*
 * Finds a lasting identifier for the machine, derives a short code from it and sends it with
 * system details to the backend. The system's own identifier is preferred; a random one kept in
 * the store stands in for it. Report and code both start from _deviceId(), so they describe the
 * same machine.
 */
#include "app/backend/device_service.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QUrl>

#include "app/backend/http_call.h"
#include "app/backend/user_model.h"
#include "app/base/config.h"
#include "app/platform/device_values.h"
#include "app/store/pref.h"

namespace {

constexpr int kReportTimeoutMs = 10000;

// An exception counts as having no identifier, which sends _deviceId() on to the stored one.
std::optional<QString> systemMachineId() {
  try {
    if (auto id = device_values::machineId()) return QString::fromStdString(*id);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

// The network manager is a child of _context and is deleted with it, so the destructor has nothing
// to do.
DeviceService::DeviceService(MachineId machineId)
    : _machineId(std::move(machineId)), _net(new QNetworkAccessManager(&_context)) {}

DeviceService::~DeviceService() = default;

QString DeviceService::_deviceId() {
  const auto machine = _machineId ? _machineId() : systemMachineId();
  if (machine && !machine->isEmpty()) return *machine;
  QString id = Pref::installId();
  if (id.isEmpty()) {
    // Four 32-bit words are 16 bytes, written as 32 hex digits. The flush puts the new identifier
    // on disk at once; losing it would give the machine another identity and code next run.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    id =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
    Pref::setInstallId(id);
    Pref::deviceBox()->flush();
  }
  return id;
}

QMap<QString, QString> DeviceService::_deviceInfo() {
  return {{QStringLiteral("device_id"), _deviceId()},
          {QStringLiteral("device_name"), QString::fromStdString(device_values::computerName())},
          {QStringLiteral("os_version"), QString::fromStdString(device_values::osProductName())}};
}

// The first six digest bytes each pick one of the alphabet's 31 characters: byte 255 gives 255 %
// 31 = 7, the character '9'. The cast to quint8 matters where char is signed, as a negative index
// would result.
QString DeviceService::_codeFrom(const QString& identifier) {
  const QByteArray digest = QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Md5);
  QString code;
  for (int i = 0; i < 6; ++i)
    code.append(QLatin1Char(kCodeAlphabet[static_cast<quint8>(digest[i]) % 31]));
  return code;
}

QString DeviceService::ensureTjmCode() {
  if (!_code.isEmpty()) return _code;
  const QString id = _deviceId();
  // An empty result is not cached, so a later call tries again.
  if (id.isEmpty()) return {};
  _code = _codeFrom(id);
  return _code;
}

QFuture<void> DeviceService::report() {
  if (_reported) return QtFuture::makeReadyFuture();
  // Set before sending, so a call made during the request gets a finished future at once and does
  // not wait for the reply.
  _reported = true;

  // Encoded by hand: QUrlQuery leaves "+" alone, which a form body reads as a blank.
  QByteArray form;
  // Escapes both sides: the value "a+b c" is sent as "a%2Bb%20c".
  auto add = [&form](const QString& key, const QString& value) {
    if (!form.isEmpty()) form += '&';
    form += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
  };
  const auto info = _deviceInfo();
  for (auto it = info.cbegin(); it != info.cend(); ++it) add(it.key(), it.value());
  add(QStringLiteral("platform"), QString::fromStdString(device_values::platformName()));
  add(QStringLiteral("language"), Pref::lan());
  if (Pref::isLoggedIn()) add(QStringLiteral("user_id"), Pref::userModel<UserModel>().id);

  QNetworkRequest req =
      http_call::request(Config::apiUrl() + QStringLiteral("device/report"), kReportTimeoutMs);
  req.setRawHeader("Accept", "application/json");
  req.setHeader(QNetworkRequest::ContentTypeHeader,
                QStringLiteral("application/x-www-form-urlencoded"));
  // The callback shares the promise and finishes it on success and failure alike, so callers
  // cannot tell them apart.
  auto promise = http_call::started<void>();
  QNetworkReply* reply = _net->post(req, form);
  // The reply is not read and errors are ignored.
  http_call::onFinished(reply, &_context,
                        [promise](const http_call::Outcome&) { promise->finish(); });
  return promise->future();
}
