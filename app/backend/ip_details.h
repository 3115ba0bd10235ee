/*
 * A plain value type whose fields QML can read by name through the gadget properties; being a
 * gadget, it has no change signals, so an update means handing over a new value.
 */
#pragma once
// What the IP-geolocation service reports about the machine's public address.

#include <QJsonObject>
#include <QMetaType>
#include <QString>

class IPDetails {
  Q_GADGET
  Q_PROPERTY(QString country MEMBER country)
  Q_PROPERTY(QString regionName MEMBER regionName)
  Q_PROPERTY(QString city MEMBER city)
  Q_PROPERTY(QString zip MEMBER zip)
  Q_PROPERTY(QString timezone MEMBER timezone)
  Q_PROPERTY(QString isp MEMBER isp)
  Q_PROPERTY(QString query MEMBER query)

 public:
  QString country;
  QString regionName;
  QString city;
  // This and the following initial values stay visible when a lookup lacks the field; country,
  // region and city start empty.
  QString zip = QStringLiteral(" - - - - ");
  QString timezone = QStringLiteral("Unknown");
  QString isp = QStringLiteral("Unknown");
  QString query = QStringLiteral("Not available");

  static IPDetails fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  bool operator==(const IPDetails& other) const = default;
};

Q_DECLARE_METATYPE(IPDetails)
