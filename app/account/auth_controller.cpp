/*
 * Turns each account request from the screens into a service call and each outcome into state,
 * messages and navigation. The networked operations share one path: raise the loading flag, start
 * the call, and continue in a then() handler bound to this object, which is dropped if the object
 * is destroyed first. The handler shows the refusal, applies the result, lowers the flag and emits
 * finished() last, so its listeners see settled state. The recovery-code countdown runs beside
 * this, with one tick method driven by either a QTimer or the hand-moved clock.
 */
#include "app/account/auth_controller.h"

#include <QJsonDocument>
#include <QtDebug>

#include "app/base/app_clock.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"

namespace {
void console(const QString& line) { qInfo().noquote() << line; }

// An absent value logs as null and an empty object as {}, so the log tells a failed call from a
// reply that was not a success.
QString describe(const std::optional<QJsonObject>& r) {
  return r ? QString::fromUtf8(QJsonDocument(*r).toJson(QJsonDocument::Compact))
           : QStringLiteral("null");
}

// The service's refusal, at the bottom, before the controller's own outcome.
void showRefusal(const std::optional<AuthRefusal>& refusal) {
  if (refusal) MyDialogs::notifyBottom(refusal->title, refusal->message);
}
}  // namespace

AuthController::AuthController(QObject* parent) : QObject(parent) {
  _otpTimer.setInterval(1000);
  connect(&_otpTimer, &QTimer::timeout, this, &AuthController::_onOtpTick);
}

void AuthController::_setLoading(bool on) {
  _loading = on;
  emit loadingChanged();
}

void AuthController::_setUser(const UserModel& user) {
  _user = user;
  emit userChanged();
}

void AuthController::setHideNewPassword(bool hide) {
  _hideNewPassword = hide;
  emit hideChanged();
}

void AuthController::setHideConfirmation(bool hide) {
  _hideConfirmation = hide;
  emit hideChanged();
}

void AuthController::login(const QString& email, const QString& password) {
  _setLoading(true);
  _service.login(email, password).then(this, [this](const AuthOutcome<UserModel>& outcome) {
    // No else branch is needed below: the service's login sets a refusal whenever it sets no
    // value, so the user has been told by now.
    showRefusal(outcome.refusal);
    if (const auto& user = outcome.value) {
      _setUser(*user);
      // The token and user are stored already; the fresh screens read them.
      Navigator::instance().replaceAll(AppScreens::Splash);
    }
    _setLoading(false);
    emit finished(Operation::Login);
  });
}

void AuthController::registerUser(const QString& name, const QString& email,
                                  const QString& password, const QString& confirmation) {
  _setLoading(true);
  _service.registerUser(name, email, password, confirmation)
      .then(this, [this](const AuthOutcome<UserModel>& outcome) {
        showRefusal(outcome.refusal);
        if (const auto& user = outcome.value) {
          _setUser(*user);
          Navigator::instance().replaceAll(AppScreens::Main);
        }
        _setLoading(false);
        emit finished(Operation::Register);
      });
}

void AuthController::sendOtp(const QString& email) {
  _setLoading(true);
  _service.forgotSendOTP(email).then(this, [this](const AuthOutcome<QJsonObject>& outcome) {
    showRefusal(outcome.refusal);
    const auto& r = outcome.value;
    console(describe(r));
    // A value alone does not mean success. The service hands back an empty object for a refused
    // request; its "type" reads as an empty string and falls to the else branch.
    if (r && r->value(QStringLiteral("type")).toString() == QLatin1String("success")) {
      _codeSent = true;
      startOtpTimer();
      MyDialogs::notify(QStringLiteral("Success"), QStringLiteral("OTP sent successfully"));
    } else {
      MyDialogs::notify(QStringLiteral("Error"), QStringLiteral("Failed to send OTP"));
    }
    _setLoading(false);
    emit finished(Operation::SendOtp);
  });
}

void AuthController::startOtpTimer() {
  // _clockTicks can hold one connection. Overwriting it on a restart without this stop would leave
  // the earlier connection impossible to disconnect.
  _stopOtpTimer();
  _countdown = 60;
  _otpRunning = true;
  AppClock& clock = AppClock::instance();
  // The tick source is chosen once per start; a clock switched to manual later is not followed
  // until the next start.
  if (clock.manual()) {
    _otpStartedAt = clock.now();
    _otpTicks = 0;
    _clockTicks = connect(&clock, &AppClock::nowChanged, this, &AuthController::_followManualClock);
  } else {
    _otpTimer.start();
  }
  emit otpChanged();
}

void AuthController::_followManualClock() {
  // Whole seconds since the start. If the clock jumps by 3500 with one tick already counted, due
  // is 3 and the loop runs two more ticks. The _otpRunning test ends the loop when a long jump
  // outlasts the countdown.
  const int due = static_cast<int>((AppClock::instance().now() - _otpStartedAt) / 1000);
  while (_otpRunning && _otpTicks < due) {
    ++_otpTicks;
    _onOtpTick();
  }
}

// Stops both sources whichever is in use; disconnecting an unset connection does nothing.
// _countdown keeps its value until the next start.
void AuthController::_stopOtpTimer() {
  _otpTimer.stop();
  disconnect(_clockTicks);
  _otpRunning = false;
}

void AuthController::_onOtpTick() {
  // Sixty ticks take the countdown from 60 to 0; the next one finds it below 1, stops the source
  // and withdraws codeSent.
  if (_countdown < 1) {
    _stopOtpTimer();
    _codeSent = false;
  } else {
    --_countdown;
  }
  emit otpChanged();
}

void AuthController::forgotAccount(const QString& email, const QString& otp,
                                   const QString& password, const QString& confirmation) {
  _setLoading(true);
  _service.forgotAccount(email, otp, password, confirmation)
      .then(this, [this](const AuthOutcome<QJsonObject>& outcome) {
        showRefusal(outcome.refusal);
        const auto& r = outcome.value;
        console(describe(r));
        if (r && r->value(QStringLiteral("type")).toString() == QLatin1String("success")) {
          Navigator::instance().pop();
          MyDialogs::notify(QStringLiteral("Success"),
                            QStringLiteral("Password reset successfully"));
        } else {
          // Appears in addition to a refusal's bottom message, and is the sole message when the
          // service reports neither value nor refusal.
          MyDialogs::notify(QStringLiteral("Error"), QStringLiteral("Failed to reset password"));
        }
        _setLoading(false);
        emit finished(Operation::ForgotAccount);
      });
}

void AuthController::profileUpdate(const QString& name, const QString& email,
                                   const QString& password, const QString& confirmation) {
  _setLoading(true);
  _service.profileUpdate(name, email, password, confirmation)
      .then(this, [this](const AuthOutcome<UserModel>& outcome) {
        showRefusal(outcome.refusal);
        const auto& user = outcome.value;
        // The service leaves both value and refusal empty for a status other than 200, so this
        // message must not depend on a refusal.
        if (!user) {
          MyDialogs::notify(QStringLiteral("Error"), QStringLiteral("Profile Update Failed"));
        } else {
          _setUser(*user);
          Navigator::instance().pop();
          MyDialogs::notify(QStringLiteral("Success"),
                            QStringLiteral("Profile Updated Successfully"));
        }
        _setLoading(false);
        emit finished(Operation::ProfileUpdate);
      });
}

void AuthController::logout() {
  // The store is cleared first, so screens opened by replaceAll read signed-out data. The call is
  // synchronous, hence no loading flag.
  _service.logout();
  Navigator::instance().replaceAll(AppScreens::Main);
  emit finished(Operation::Logout);
}
