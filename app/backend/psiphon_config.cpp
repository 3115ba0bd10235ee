/*
 * Reads the configuration record leniently and builds from it the JSON text for the Psiphon
 * program. Text that is not a JSON object gives an empty configuration, which usable() reports as
 * not usable. buildClientConfigJson starts from the backend's client_config and adds the settings
 * for one connection, looking the region up in servers.
 */
#include "app/backend/psiphon_config.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/backend/json_read.h"

PsiphonCountry PsiphonCountry::fromJson(const QJsonObject& json) {
  PsiphonCountry c;
  c.country = jsonread::textOr(json, QStringLiteral("country"));
  // A country without a name takes its code as the name; an empty name in the record stays empty.
  c.countryName = jsonread::optionalText(json, QStringLiteral("country_name")).value_or(c.country);
  c.flag = jsonread::optionalText(json, QStringLiteral("flag"));
  c.entry = jsonread::textOr(json, QStringLiteral("entry"));
  return c;
}

QJsonObject PsiphonCountry::toJson() const {
  return {{QStringLiteral("country"), country},
          {QStringLiteral("country_name"), countryName},
          {QStringLiteral("flag"), jsonread::orNull(flag)},
          {QStringLiteral("entry"), entry}};
}

PsiphonConfig PsiphonConfig::fromJson(const QJsonObject& json) {
  PsiphonConfig p;
  // Only a JSON true enables the mode; 1 or the text "true" reads as false.
  p.enabled = json.value(QStringLiteral("enabled")).toBool(false);
  p.clientConfig = json.value(QStringLiteral("client_config")).toObject();
  p.embeddedServerEntries = jsonread::textOr(json, QStringLiteral("embedded_server_entries"));
  for (const auto& s : json.value(QStringLiteral("servers")).toArray()) {
    // Elements that are not objects read as empty countries rather than failing the record.
    p.servers.append(PsiphonCountry::fromJson(s.toObject()));
  }
  return p;
}

PsiphonConfig PsiphonConfig::fromJsonText(const QString& text) {
  if (text.isEmpty()) return empty();
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  return doc.isObject() ? fromJson(doc.object()) : empty();
}

QJsonObject PsiphonConfig::toJson() const {
  QJsonArray list;
  for (const auto& s : servers) list.append(s.toJson());
  return {{QStringLiteral("enabled"), enabled},
          {QStringLiteral("client_config"), clientConfig},
          {QStringLiteral("embedded_server_entries"), embeddedServerEntries},
          {QStringLiteral("servers"), list}};
}

// Entries made only of white space count as none.
bool PsiphonConfig::usable() const { return enabled && !embeddedServerEntries.trimmed().isEmpty(); }

QString PsiphonConfig::buildClientConfigJson(const QString& region) const {
  // Works on a copy, so clientConfig stays as received; insert() replaces a key that the backend
  // already sent.
  QJsonObject cfg = clientConfig;
  cfg.insert(QStringLiteral("DisableRemoteServerListFetcher"), true);
  cfg.insert(QStringLiteral("EmitBytesTransferred"), true);
  if (!region.isEmpty()) {
    const PsiphonCountry* match = nullptr;
    for (const auto& s : servers) {
      if (s.country == region) {
        match = &s;
        break;
      }
    }
    // The country's own server entry takes precedence over its code. For "DE" with an entry,
    // TargetServerEntry is set; without one, or with "DE" not in the list, EgressRegion becomes
    // "DE".
    if (match && !match->entry.isEmpty()) {
      cfg.insert(QStringLiteral("TargetServerEntry"), match->entry);
    } else {
      cfg.insert(QStringLiteral("EgressRegion"), region);
    }
  }
  return QString::fromUtf8(QJsonDocument(cfg).toJson(QJsonDocument::Compact));
}

QString PsiphonConfig::countryName(const QString& code) const {
  for (const auto& c : servers)
    if (c.country == code) return c.countryName;
  return {};
}
