#pragma once
// Account calls: sign-in, registration, password recovery with a one-time
// code, profile update and sign-out. Results are stored in the local store
// before the caller sees them; refusals and failures come back as the text
// the caller shows the user.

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

// The end of one account call: its value when it succeeded and, when the
// backend refused it or it failed, what the user is to be told (a title and
// a message, shown as the bottom message bar). A call can have neither: the
// caller then says what failed.
struct AuthRefusal {
  QString title;
  QString message;
};

template <typename T>
struct AuthOutcome {
  std::optional<T> value;
  std::optional<AuthRefusal> refusal;
  void refuse(const QString& title, const QString& message) { refusal = {title, message}; }
};

class AuthService : public QObject {
  Q_OBJECT
 public:
  explicit AuthService(QObject* parent = nullptr);

  QFuture<AuthOutcome<UserModel>> login(const QString& email, const QString& password);
  // `register` is a C++ keyword.
  QFuture<AuthOutcome<UserModel>> registerUser(const QString& name, const QString& email,
                                               const QString& password,
                                               const QString& confirmation);
  // The reply when it says "success", an empty object for another reply, none on failure.
  QFuture<AuthOutcome<QJsonObject>> forgotSendOTP(const QString& email);
  QFuture<AuthOutcome<QJsonObject>> forgotAccount(const QString& email, const QString& otp,
                                                  const QString& password,
                                                  const QString& confirmation);
  QFuture<AuthOutcome<UserModel>> profileUpdate(const QString& name, const QString& email,
                                                const QString& password,
                                                const QString& confirmation);
  // Local only: forgets everything but language, theme and connection mode.
  void logout();

 private:
  QFuture<AuthOutcome<QJsonObject>> _forgot(const QString& path, const QJsonObject& body,
                                            const QString& title);
  static void _storeUser(const UserModel& user);

  QNetworkAccessManager* _net;
};
