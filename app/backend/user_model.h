#pragma once
// The signed-in user, from the account replies and the user refresh; stored
// under "userData".

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <optional>

class UserModel {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString name READ nameText)
  Q_PROPERTY(QString email READ emailText)
  Q_PROPERTY(QString image READ imageText)
  Q_PROPERTY(qint64 dataUse READ dataUseValue)
  Q_PROPERTY(qint64 timeDuration READ timeDurationValue)
  Q_PROPERTY(qint64 status READ statusValue)
  Q_PROPERTY(bool hasEmail READ hasEmail)

 public:
  struct Fields {
    std::optional<QString> name;
    std::optional<QString> email;
    std::optional<QString> image;
    std::optional<qint64> dataUse;
    std::optional<qint64> timeDuration;
    std::optional<qint64> status;
  };

  UserModel() = default;
  // UserModel("7", {.name = "A", .email = "a@b.c"}); values not given are none.
  explicit UserModel(QString id, const Fields& f = {});

  QString id = QStringLiteral("null");
  std::optional<QString> name;
  std::optional<QString> email;
  std::optional<QString> image;
  std::optional<qint64> dataUse;
  std::optional<qint64> timeDuration;
  std::optional<qint64> status;

  // Missing numbers read as 0, 0 and 1 (status 0 is a usable account).
  static UserModel fromJson(const QJsonObject& json);
  QJsonObject toJson() const;

  QString nameText() const { return name.value_or(QString()); }
  QString emailText() const { return email.value_or(QString()); }
  QString imageText() const { return image.value_or(QString()); }
  qint64 dataUseValue() const { return dataUse.value_or(0); }
  qint64 timeDurationValue() const { return timeDuration.value_or(0); }
  qint64 statusValue() const { return status.value_or(1); }
  bool hasEmail() const { return email.has_value(); }

  bool operator==(const UserModel& other) const = default;
};

Q_DECLARE_METATYPE(UserModel)
