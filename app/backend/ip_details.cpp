/*
 * Converts the geolocation reply to and from JSON, with placeholders for fields that are not
 * given.
 */
#include "app/backend/ip_details.h"

#include "app/backend/json_read.h"

IPDetails IPDetails::fromJson(const QJsonObject& json) {
  IPDetails d;
  // The member's own initial value is passed as the fallback, so placeholders are defined once, in
  // the class.
  d.country = jsonread::textOr(json, QStringLiteral("country"), d.country);
  d.regionName = jsonread::textOr(json, QStringLiteral("regionName"), d.regionName);
  d.city = jsonread::textOr(json, QStringLiteral("city"), d.city);
  d.zip = jsonread::textOr(json, QStringLiteral("zip"), d.zip);
  d.timezone = jsonread::textOr(json, QStringLiteral("timezone"), d.timezone);
  d.isp = jsonread::textOr(json, QStringLiteral("isp"), d.isp);
  d.query = jsonread::textOr(json, QStringLiteral("query"), d.query);
  return d;
}

// Uses the same keys as fromJson(), so a saved object can be read back.
QJsonObject IPDetails::toJson() const {
  return {{QStringLiteral("country"), country},   {QStringLiteral("regionName"), regionName},
          {QStringLiteral("city"), city},         {QStringLiteral("zip"), zip},
          {QStringLiteral("timezone"), timezone}, {QStringLiteral("isp"), isp},
          {QStringLiteral("query"), query}};
}
