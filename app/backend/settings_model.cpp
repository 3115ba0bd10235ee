/*
 * Builds the app settings from the backend's JSON and writes them back under the same keys. The
 * constructor fills in the configured defaults, and fromJson starts from such an object, so a key
 * it skips keeps its default.
 */
#include "app/backend/settings_model.h"

#include "app/backend/json_read.h"
#include "app/base/config.h"

SettingsModel::SettingsModel()
    : termsCondition(Config::termsCondition()),
      customerServiceUrl(Config::defaultCustomerServiceUrl()) {}

bool SettingsModel::_flag(const QJsonValue& v) {
  // Missing reads as true, like the members' initial values. Text other than "1" reads as false,
  // even "true".
  if (v.isUndefined() || v.isNull()) return true;
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) return v.toDouble() == 1.0;
  if (v.isString()) return v.toString() == QLatin1String("1");
  return false;
}

SettingsModel SettingsModel::fromJson(const QJsonObject& json) {
  SettingsModel s;
  s.name = jsonread::textOr(json, QStringLiteral("name"));
  s.share = jsonread::textOr(json, QStringLiteral("share"));
  s.email1 = jsonread::textOr(json, QStringLiteral("email1"));
  s.whatsapp = jsonread::textOr(json, QStringLiteral("whatsapp"));
  s.telegram = jsonread::textOr(json, QStringLiteral("telegram"));
  // Missing or null falls back to the configured terms; an empty text is kept.
  s.termsCondition =
      jsonread::textOr(json, QStringLiteral("terms_condition"), Config::termsCondition());
  s.hideRecent = _flag(json.value(QStringLiteral("hide_recent")));
  s.hideChina = _flag(json.value(QStringLiteral("hide_china")));
  // A missing key keeps the default address, but a key that is there and null or blank sets it to
  // empty.
  if (json.contains(QStringLiteral("customer_service_url"))) {
    s.customerServiceUrl = jsonread::textOr(json, QStringLiteral("customer_service_url")).trimmed();
  }
  return s;
}

QJsonObject SettingsModel::toJson() const {
  return {{QStringLiteral("name"), name},
          {QStringLiteral("share"), share},
          {QStringLiteral("email1"), email1},
          {QStringLiteral("whatsapp"), whatsapp},
          {QStringLiteral("telegram"), telegram},
          {QStringLiteral("terms_condition"), termsCondition},
          {QStringLiteral("hide_recent"), hideRecent},
          {QStringLiteral("hide_china"), hideChina},
          {QStringLiteral("customer_service_url"), customerServiceUrl}};
}
