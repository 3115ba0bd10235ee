/*
 * Converts servers between the catalogue's JSON and Vpn values. openVpnServers filters the raw
 * elements by type and parses only those that match, while fromJson itself does not check the
 * type. sameConnection is a looser test than operator==.
 */
#include "app/backend/vpn.h"

#include "app/backend/json_read.h"

Vpn Vpn::fromJson(const QJsonObject& json) {
  Vpn v;
  // A missing id or IP becomes the text "null", the same as the members' defaults.
  v.id = jsonread::textOr(json, QStringLiteral("id"), QStringLiteral("null"));
  v.serverIp = jsonread::textOr(json, QStringLiteral("server_ip"), QStringLiteral("null"));
  v.serverType = jsonread::textOr(json, QStringLiteral("server_type"));
  v.countryNames = jsonread::textOr(json, QStringLiteral("country_names"));
  v.countryCode = jsonread::textOr(json, QStringLiteral("country_code"));
  v.serverAddress = jsonread::textOr(json, QStringLiteral("server_address"));
  v.username = jsonread::textOr(json, QStringLiteral("username"));
  v.password = jsonread::textOr(json, QStringLiteral("password"));
  const QJsonValue china = json.value(QStringLiteral("is_china"));
  // Only true or the number 1 counts; a missing key or the text "1" gives false.
  v.isChina = china.isBool() ? china.toBool() : (china.isDouble() && china.toDouble() == 1.0);
  return v;
}

QList<Vpn> Vpn::openVpnServers(const QJsonArray& catalogue) {
  QList<Vpn> list;
  for (const auto& v : catalogue) {
    // An element that is not an object becomes an empty one, so it has no type and is skipped.
    const QJsonObject o = v.toObject();
    const QString type = o.value(QStringLiteral("server_type")).toString();
    if (type == QLatin1String("Open VPN (TCP)") || type == QLatin1String("Open VPN (UDP)"))
      list.append(fromJson(o));
  }
  return list;
}

QJsonObject Vpn::toJson() const {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("server_ip"), serverIp},
          {QStringLiteral("server_type"), serverType},
          {QStringLiteral("country_names"), countryNames},
          {QStringLiteral("country_code"), countryCode},
          {QStringLiteral("server_address"), serverAddress},
          {QStringLiteral("username"), username},
          {QStringLiteral("password"), password},
          {QStringLiteral("is_china"), isChina}};
}

bool Vpn::sameConnection(const Vpn& o) const {
  // Type, country and isChina are left out, so a server whose country name changes still counts as
  // the same.
  return id == o.id && serverIp == o.serverIp && serverAddress == o.serverAddress &&
         username == o.username && password == o.password;
}
