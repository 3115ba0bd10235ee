/*
 * Holds the app settings as plain public members, also exposed as properties to Qt's meta-object
 * system. Objects start from the constructor's defaults or come from fromJson, and are compared
 * member by member.
 */
#pragma once
// The backend's app settings ("setting-data"), stored under "settingsModel".

#include <QJsonObject>
#include <QMetaType>
#include <QString>

class SettingsModel {
  // A gadget has no change signals, so readers of these properties are not told when a member
  // changes.
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString share MEMBER share)
  Q_PROPERTY(QString email1 MEMBER email1)
  Q_PROPERTY(QString whatsapp MEMBER whatsapp)
  Q_PROPERTY(QString telegram MEMBER telegram)
  Q_PROPERTY(QString termsCondition MEMBER termsCondition)
  Q_PROPERTY(bool hideRecent MEMBER hideRecent)
  Q_PROPERTY(bool hideChina MEMBER hideChina)
  Q_PROPERTY(QString customerServiceUrl MEMBER customerServiceUrl)

 public:
  QString name;
  QString share;
  QString email1;
  QString whatsapp;
  QString telegram;
  QString termsCondition;
  // True until the backend says otherwise, which matches what _flag gives for a missing key.
  bool hideRecent = true;
  bool hideChina = true;
  QString customerServiceUrl;

  SettingsModel();
  static SettingsModel fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  // True when missing or null, true, 1 or "1".
  static bool _flag(const QJsonValue& value);

  bool operator==(const SettingsModel& other) const = default;
};

Q_DECLARE_METATYPE(SettingsModel)
