/*
 * Reads and writes the signed-in user's record. fromJson has no failure result: missing texts
 * become none, and the three numbers get a value even when their keys are missing.
 */
#include "app/backend/user_model.h"

#include "app/backend/json_read.h"

UserModel::UserModel(QString id_, const Fields& f)
    : id(std::move(id_)),
      name(f.name),
      email(f.email),
      image(f.image),
      dataUse(f.dataUse),
      timeDuration(f.timeDuration),
      status(f.status) {}

UserModel UserModel::fromJson(const QJsonObject& json) {
  UserModel u;
  u.id = jsonread::textOr(json, QStringLiteral("id"), QStringLiteral("null"));
  u.name = jsonread::optionalText(json, QStringLiteral("name"));
  u.email = jsonread::optionalText(json, QStringLiteral("email"));
  u.image = jsonread::optionalText(json, QStringLiteral("image"));
  // Text is accepted too: "12" gives 12 and "abc" gives 0.
  u.dataUse = jsonread::wholeNumber(json.value(QStringLiteral("data_use")), 0);
  u.timeDuration = jsonread::wholeNumber(json.value(QStringLiteral("time_duration")), 0);
  // Missing, null or blank gives 1, but unreadable text such as "abc" gives 0.
  u.status = jsonread::wholeNumber(json.value(QStringLiteral("status")), 1);
  return u;
}

QJsonObject UserModel::toJson() const {
  // None is written as null, which fromJson reads back as 0, 0 or 1 rather than none.
  auto num = [](const std::optional<qint64>& n) {
    return n ? QJsonValue(*n) : QJsonValue(QJsonValue::Null);
  };
  return {{QStringLiteral("id"), id},
          {QStringLiteral("name"), jsonread::orNull(name)},
          {QStringLiteral("email"), jsonread::orNull(email)},
          {QStringLiteral("image"), jsonread::orNull(image)},
          {QStringLiteral("data_use"), num(dataUse)},
          {QStringLiteral("time_duration"), num(timeDuration)},
          {QStringLiteral("status"), num(status)}};
}
