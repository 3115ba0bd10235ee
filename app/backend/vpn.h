#pragma once
// One server of the catalogue ("server/all"); also stored as the selected
// server and in the recent list.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

class Vpn {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString serverIp MEMBER serverIp)
  Q_PROPERTY(QString serverType MEMBER serverType)
  Q_PROPERTY(QString countryNames MEMBER countryNames)
  Q_PROPERTY(QString countryCode MEMBER countryCode)
  Q_PROPERTY(QString serverAddress MEMBER serverAddress)
  Q_PROPERTY(QString username MEMBER username)
  Q_PROPERTY(QString password MEMBER password)
  Q_PROPERTY(bool isChina MEMBER isChina)

 public:
  QString id = QStringLiteral("null");
  QString serverIp = QStringLiteral("null");
  QString serverType;
  QString countryNames;
  QString countryCode;
  QString serverAddress;  // the whole OpenVPN configuration text
  QString username;
  QString password;
  bool isChina = false;

  static Vpn fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  // The OpenVPN servers of a catalogue ("server/all"): the elements whose
  // "server_type" is "Open VPN (TCP)" or "Open VPN (UDP)", in order.
  static QList<Vpn> openVpnServers(const QJsonArray& catalogue);

  // Same server and same connection data.
  bool sameConnection(const Vpn& other) const;
  bool operator==(const Vpn& other) const = default;
};

Q_DECLARE_METATYPE(Vpn)
