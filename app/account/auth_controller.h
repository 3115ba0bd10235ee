#pragma once
// State of the account screens: the loading flag, the signed-in user, the
// recovery-code countdown and the outcome of each account operation
// (messages and navigation).

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/account/auth_services.h"
#include "app/backend/user_model.h"

class AuthController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(UserModel user READ user NOTIFY userChanged)
  Q_PROPERTY(bool codeSent READ codeSent NOTIFY otpChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY otpChanged)
  Q_PROPERTY(bool hideNewPassword READ hideNewPassword WRITE setHideNewPassword NOTIFY hideChanged)
  Q_PROPERTY(
      bool hideConfirmation READ hideConfirmation WRITE setHideConfirmation NOTIFY hideChanged)

 public:
  // The account operation a finished() ends.
  enum class Operation { Login, Register, SendOtp, ForgotAccount, ProfileUpdate, Logout };
  Q_ENUM(Operation)

  explicit AuthController(QObject* parent = nullptr);

  bool loading() const { return _loading; }
  UserModel user() const { return _user; }
  bool codeSent() const { return _codeSent; }
  int countdown() const { return _countdown; }
  bool hideNewPassword() const { return _hideNewPassword; }
  void setHideNewPassword(bool hide);
  bool hideConfirmation() const { return _hideConfirmation; }
  void setHideConfirmation(bool hide);
  bool otpTimerActive() const { return _otpRunning; }
  AuthService* service() { return &_service; }

  // Each runs asynchronously and emits finished(its Operation) at its end.
  Q_INVOKABLE void login(const QString& email, const QString& password);
  Q_INVOKABLE void registerUser(const QString& name, const QString& email, const QString& password,
                                const QString& confirmation);
  Q_INVOKABLE void sendOtp(const QString& email);
  Q_INVOKABLE void startOtpTimer();
  Q_INVOKABLE void forgotAccount(const QString& email, const QString& otp, const QString& password,
                                 const QString& confirmation);
  Q_INVOKABLE void profileUpdate(const QString& name, const QString& email, const QString& password,
                                 const QString& confirmation);
  Q_INVOKABLE void logout();

 public slots:
  // One second of the resend countdown: from a one-second timer, or from the
  // app's clock when tests move it by hand.
  void _onOtpTick();

 signals:
  void loadingChanged();
  void userChanged();
  void otpChanged();
  void hideChanged();
  void finished(AuthController::Operation operation);

 private:
  void _setLoading(bool on);
  void _setUser(const UserModel& user);
  void _stopOtpTimer();
  void _followManualClock();

  AuthService _service;
  bool _loading = false;
  UserModel _user{QStringLiteral("0")};
  bool _codeSent = false;
  int _countdown = 60;
  bool _hideNewPassword = true;
  bool _hideConfirmation = true;
  QTimer _otpTimer;
  bool _otpRunning = false;
  double _otpStartedAt = 0;
  int _otpTicks = 0;
  QMetaObject::Connection _clockTicks;
};
