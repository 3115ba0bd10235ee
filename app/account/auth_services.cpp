/*
 * Posts account requests to the backend as JSON and reduces each reply to an AuthOutcome. Every
 * networked call creates a promise, starts the request and returns the future at once; the reply
 * handler adds one result and finishes the promise at its end, whatever branch it took, so
 * failures arrive as refusals or empty outcomes. Login, registration and profile update write the
 * user and its totals to Pref before finishing, so continuations can already read them there.
 * Login and registration also save the token that profileUpdate later sends.
 */
#include "app/account/auth_services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QtDebug>

#include "app/backend/http_call.h"
#include "app/backend/json_read.h"
#include "app/base/app_translations.h"
#include "app/base/config.h"
#include "app/catalogue/api_services.h"
#include "app/store/pref.h"

namespace {

void console(const QString& line) { qInfo().noquote() << line; }

// Maps backend sentences to translation keys. The lookup is exact, including case and the closing
// full stop, so a sentence reworded by the backend is shown untranslated until its new form is
// added here. The table is built on the first call and shared afterwards.
const QHash<QString, QString>& knownMessages() {
  static const QHash<QString, QString> t = {
      {QStringLiteral("Invalid Phone or Password"), QStringLiteral("invalid_email_or_password")},
      {QStringLiteral("Invalid Email or Password"), QStringLiteral("invalid_email_or_password")},
      {QStringLiteral("User Not Found!"), QStringLiteral("user_not_found")},
      {QStringLiteral("You have reached the maximum allowed device logins"),
       QStringLiteral("max_device_logins")},
      {QStringLiteral("The email has already been taken."), QStringLiteral("email_taken")},
      {QStringLiteral("The email field must be a valid email address."),
       QStringLiteral("enter_your_valid_email")},
      {QStringLiteral("The password field confirmation does not match."),
       QStringLiteral("password_not_match")},
  };
  return t;
}

// Qt does not derive the content type from the body, so it is set here to announce JSON to the
// backend.
QNetworkRequest jsonRequest(const QString& path) {
  QNetworkRequest req = http_call::request(Config::apiUrl() + path);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  return req;
}

QByteArray jsonBody(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Looks the text up when called, which for the handlers below is when the reply arrives, not when
// the request was sent.
QString say(const char* key) { return AppTranslations::tr(QString::fromLatin1(key)); }

}  // namespace

QString apiMessage(const QJsonValue& raw, const QString& fallback) {
  // A single value becomes a list of one, so both reply shapes share the loop. For example, ["User
  // Not Found!", " ", "Try later"] gives the translation of user_not_found, a line break and "Try
  // later"; the blank entry is dropped.
  const QJsonArray list = raw.isArray() ? raw.toArray() : QJsonArray{raw};
  QStringList out;
  for (const auto& v : list) {
    // An entry that cannot be read as text counts as empty, so it is skipped and cannot suppress
    // the fallback.
    const QString text = jsonread::text(v).value_or(QString()).trimmed();
    if (text.isEmpty()) continue;
    auto it = knownMessages().constFind(text);
    out << (it == knownMessages().constEnd() ? text : AppTranslations::tr(*it));
  }
  return out.isEmpty() ? fallback : out.join(QLatin1Char('\n'));
}

// The network manager is a child of the service and is destroyed with it.
AuthService::AuthService(QObject* parent)
    : QObject(parent), _net(new QNetworkAccessManager(this)) {}

// The totals are stored under their own keys as well as within the user, because readers such as
// the Me tab take them from there. Storing a user therefore replaces the local totals with the
// account's.
void AuthService::_storeUser(const UserModel& user) {
  Pref::setUserModel(user);
  Pref::setTotalDataUsage(user.dataUseValue());
  Pref::setTotalConnectionTime(user.timeDurationValue());
}

QFuture<AuthOutcome<UserModel>> AuthService::login(const QString& email, const QString& password) {
  // The handler captures its own copy of this shared pointer, which keeps the promise alive after
  // the function has returned.
  auto promise = http_call::started<AuthOutcome<UserModel>>();
  const QJsonObject body{{QStringLiteral("email"), email},
                         {QStringLiteral("password"), password},
                         {QStringLiteral("device_id"), APIs::getDeviceId()},
                         {QStringLiteral("device_name"), APIs::getDeviceName()}};
  QNetworkReply* reply = _net->post(jsonRequest(QStringLiteral("login")), jsonBody(body));
  http_call::onFinished(reply, this, [promise](const http_call::Outcome& o) {
    AuthOutcome<UserModel> result;
    QString err = o.transportError;
    QJsonObject reply;
    if (err.isEmpty()) {
      const QJsonDocument doc = http_call::decode(o.body, &err);
      // Valid JSON that is not an object, such as a list, is treated like a decoding error: the
      // user sees the general network message and the detail goes to the log.
      if (err.isEmpty() && !doc.isObject()) err = QStringLiteral("unexpected reply");
      reply = doc.object();
    }
    if (!err.isEmpty()) {
      result.refuse(say("login_failed"), say("network_error"));
      console(QStringLiteral("Login Failed: ") + err);
    } else if (o.status == 200) {
      Pref::setToken(jsonread::textOr(reply, QStringLiteral("token")));
      console(QString::fromUtf8(o.body));
      const QJsonValue userJson = reply.value(QStringLiteral("user"));
      const UserModel user = UserModel::fromJson(userJson.toObject());
      // Status 200 is not enough. fromJson receives an empty object when "user" is missing, so
      // isObject() keeps such a reply from counting as a sign-in, and a non-zero status in the
      // user record is refused with the reply's own text.
      if (userJson.isObject() && user.statusValue() == 0) {
        _storeUser(user);
        // Fresh totals from the backend; a short-lived client (it never
        // loads the catalogue, so it needs no connection), not awaited.
        auto* api = new APIs(nullptr);
        // The client has no parent, so this continuation is what frees it. deleteLater waits for
        // the event loop, so the object is not destroyed beneath its own continuation.
        api->refreshUser().then(api, [api] { api->deleteLater(); });
        result.value = user;
      } else {
        result.refuse(say("login_failed"),
                      apiMessage(reply.value(QStringLiteral("text")), say("login_failed")));
      }
    } else {
      result.refuse(say("login_failed"),
                    apiMessage(reply.value(QStringLiteral("text")), say("login_failed")));
    }
    promise->addResult(result);
    promise->finish();
  });
  return promise->future();
}

QFuture<AuthOutcome<UserModel>> AuthService::registerUser(const QString& name, const QString& email,
                                                          const QString& password,
                                                          const QString& confirmation) {
  auto promise = http_call::started<AuthOutcome<UserModel>>();
  // "reffer_code" is sent as an explicit JSON null, so the key is present in the body although
  // there is no value for it.
  const QJsonObject body{{QStringLiteral("email"), email},
                         {QStringLiteral("password"), password},
                         {QStringLiteral("password_confirmation"), confirmation},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("device_id"), APIs::getDeviceId()},
                         {QStringLiteral("device_name"), APIs::getDeviceName()},
                         {QStringLiteral("reffer_code"), QJsonValue::Null}};
  QNetworkReply* reply = _net->post(jsonRequest(QStringLiteral("register")), jsonBody(body));
  http_call::onFinished(reply, this, [promise](const http_call::Outcome& o) {
    AuthOutcome<UserModel> result;
    QString err = o.transportError;
    QJsonDocument doc;
    if (err.isEmpty()) doc = http_call::decode(o.body, &err);
    if (!err.isEmpty()) {
      console(err);
      result.refuse(say("register_failed"), say("network_error"));
    } else {
      console(QString::fromUtf8(o.body));
      const QJsonObject reply = doc.object();
      // A reply that is not an object leaves text undefined; the refusal below then uses the
      // translated "register_failed" as its message.
      const QJsonValue text = doc.isObject() ? reply.value(QStringLiteral("text")) : QJsonValue();
      // Both 200 and 201 count as accepted. Unlike login, the user's status value is not examined
      // here, only that "user" is an object.
      if ((o.status == 201 || o.status == 200) && doc.isObject()) {
        Pref::setToken(jsonread::textOr(reply, QStringLiteral("token")));
        const QJsonValue userJson = reply.value(QStringLiteral("user"));
        if (!userJson.isObject()) {
          result.refuse(say("register_failed"), apiMessage(text, say("register_failed")));
        } else {
          const UserModel user = UserModel::fromJson(userJson.toObject());
          _storeUser(user);
          result.value = user;
        }
      } else {
        result.refuse(say("register_failed"), apiMessage(text, say("register_failed")));
      }
    }
    promise->addResult(result);
    promise->finish();
  });
  return promise->future();
}

// Shared by both recovery steps, which differ in path, body and title. The status is checked
// before decoding, so a status other than 200 without a transport error yields neither value nor
// refusal, and the controller's own failure message has to cover it.
QFuture<AuthOutcome<QJsonObject>> AuthService::_forgot(const QString& path, const QJsonObject& body,
                                                       const QString& title) {
  auto promise = http_call::started<AuthOutcome<QJsonObject>>();
  QNetworkReply* reply = _net->post(jsonRequest(path), jsonBody(body));
  http_call::onFinished(reply, this, [promise, title](const http_call::Outcome& o) {
    AuthOutcome<QJsonObject> result;
    QString err = o.transportError;
    if (err.isEmpty() && o.status == 200) {
      const QJsonDocument doc = http_call::decode(o.body, &err);
      const QJsonObject reply = doc.object();
      if (err.isEmpty() && !doc.isObject()) err = QStringLiteral("unexpected reply");
      if (err.isEmpty()) {
        // Three results are possible: "success" passes the reply on, a reply with a text becomes a
        // refusal, and anything else becomes an error handled below.
        if (reply.value(QStringLiteral("type")).toString() == QLatin1String("success")) {
          result.value = reply;
        } else if (reply.value(QStringLiteral("text")).isString()) {
          result.refuse(title, reply.value(QStringLiteral("text")).toString());
          // The empty object beside the refusal marks that the backend did answer. It has no
          // "type", so a caller testing for "success" still takes its failure branch.
          result.value = QJsonObject();
        } else {
          err = QStringLiteral("unexpected reply: no message");
        }
      }
    }
    // Collects transport, decoding and shape errors in one place. Here the raw error text itself
    // becomes the user's message, untranslated.
    if (!err.isEmpty()) {
      result.refuse(title, err);
      console(title + QStringLiteral(": ") + err);
    }
    promise->addResult(result);
    promise->finish();
  });
  return promise->future();
}

QFuture<AuthOutcome<QJsonObject>> AuthService::forgotSendOTP(const QString& email) {
  return _forgot(QStringLiteral("forget-password-get-otp"), {{QStringLiteral("email"), email}},
                 QStringLiteral("Send OTP Failed"));
}

// The code is sent along with the new password in a single request; nothing from the earlier
// forgotSendOTP call is kept in this object.
QFuture<AuthOutcome<QJsonObject>> AuthService::forgotAccount(const QString& email,
                                                             const QString& otp,
                                                             const QString& password,
                                                             const QString& confirmation) {
  return _forgot(QStringLiteral("forget-password-update"),
                 {{QStringLiteral("email"), email},
                  {QStringLiteral("otp"), otp},
                  {QStringLiteral("password"), password},
                  {QStringLiteral("password_confirmation"), confirmation}},
                 QStringLiteral("Forgot Password Failed"));
}

QFuture<AuthOutcome<UserModel>> AuthService::profileUpdate(const QString& name,
                                                           const QString& email,
                                                           const QString& password,
                                                           const QString& confirmation) {
  auto promise = http_call::started<AuthOutcome<UserModel>>();
  // The id comes from the stored user, not from the caller, so the update concerns whoever is
  // signed in when the request is built.
  const QJsonObject body{{QStringLiteral("user_id"), Pref::userModel<UserModel>().id},
                         {QStringLiteral("email"), email},
                         {QStringLiteral("phone"), QString()},
                         {QStringLiteral("password"), password},
                         {QStringLiteral("password_confirmation"), confirmation},
                         {QStringLiteral("name"), name}};
  QNetworkRequest req = jsonRequest(QStringLiteral("profile-update"));
  // Of the requests built here, this is the one that carries the stored token. It is read at call
  // time, so a token saved by a later login does not affect a request already sent.
  req.setRawHeader("Authorization", "Bearer " + Pref::token().toUtf8());
  QNetworkReply* reply = _net->post(req, jsonBody(body));
  http_call::onFinished(reply, this, [promise](const http_call::Outcome& o) {
    const QString title = QStringLiteral("Profile Update Failed");
    AuthOutcome<UserModel> result;
    QString err = o.transportError;
    QJsonDocument doc;
    if (err.isEmpty()) doc = http_call::decode(o.body, &err);
    if (!err.isEmpty()) {
      console(err);
      result.refuse(title, err);
    } else {
      console(QString::fromUtf8(o.body));
      // A reply that is not an object becomes an empty one; with status 200 its missing "type"
      // leads to the refusal with the default text.
      const QJsonObject reply = doc.object();
      if (o.status != 200) {
        // Nothing shown here; the controller reports the failure.
      } else if (reply.value(QStringLiteral("type")).toString() == QLatin1String("success")) {
        const UserModel user = UserModel::fromJson(reply.value(QStringLiteral("user")).toObject());
        // Stored before the promise finishes, so the store's change notices go out before the
        // caller's continuation runs.
        _storeUser(user);
        result.value = user;
      } else {
        const auto text = jsonread::optionalText(reply, QStringLiteral("text"));
        result.refuse(title, text.value_or(QStringLiteral("Something went wrong!")));
      }
    }
    promise->addResult(result);
    promise->finish();
  });
  return promise->future();
}

// Sends nothing to the backend and finishes before returning, so the caller can navigate straight
// away.
void AuthService::logout() { Pref::clearAuthData(); }
