#pragma once
// Account calls: sign-in, registration, password recovery with a one-time
// code, profile update and sign-out. Results are stored in the local store
// before the caller sees them; refusals and failures are shown as message bars.

#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <optional>

#include "app/backend/user_model.h"

class QNetworkAccessManager;

// The backend's refusal text(s) in the current language: known sentences
// become their translation, others stay as sent, several are joined by line
// breaks; `fallback` when nothing is left.
QString apiMessage(const QJsonValue& raw, const QString& fallback);

class AuthService : public QObject {
  Q_OBJECT
 public:
  explicit AuthService(QObject* parent = nullptr);

  QFuture<std::optional<UserModel>> login(const QString& email, const QString& password);
  // `register` is a C++ keyword.
  QFuture<std::optional<UserModel>> registerUser(const QString& name, const QString& email,
                                                 const QString& password,
                                                 const QString& confirmation);
  // The reply when it says "success", an empty object for another reply, none on failure.
  QFuture<std::optional<QJsonObject>> forgotSendOTP(const QString& email);
  QFuture<std::optional<QJsonObject>> forgotAccount(const QString& email, const QString& otp,
                                                    const QString& password,
                                                    const QString& confirmation);
  QFuture<std::optional<UserModel>> profileUpdate(const QString& name, const QString& email,
                                                  const QString& password,
                                                  const QString& confirmation);
  // Local only: forgets everything but language, theme and connection mode.
  void logout();

 private:
  QFuture<std::optional<QJsonObject>> _forgot(const QString& path, const QJsonObject& body,
                                              const QString& title);
  static void _storeUser(const UserModel& user);

  QNetworkAccessManager* _net;
};
