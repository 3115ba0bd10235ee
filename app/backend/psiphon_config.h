#pragma once
// The backend's configuration of the second connection mode ("psiphon-config").

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

class PsiphonCountry {
  Q_GADGET
  Q_PROPERTY(QString country MEMBER country)
  Q_PROPERTY(QString countryName MEMBER countryName)
  Q_PROPERTY(QString entry MEMBER entry)

 public:
  QString country;
  QString countryName;
  std::optional<QString> flag;
  QString entry;

  static PsiphonCountry fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  bool operator==(const PsiphonCountry& other) const = default;
};

class PsiphonConfig {
  Q_GADGET
  Q_PROPERTY(bool enabled MEMBER enabled)
  Q_PROPERTY(bool usable READ usable)

 public:
  bool enabled = false;
  QJsonObject clientConfig;
  QString embeddedServerEntries;
  QList<PsiphonCountry> servers;

  static PsiphonConfig empty() { return {}; }
  static PsiphonConfig fromJson(const QJsonObject& json);
  // The stored reply's text; empty when it is not a JSON object.
  static PsiphonConfig fromJsonText(const QString& text);
  QJsonObject toJson() const;
  // Enabled and with server entries.
  bool usable() const;
  // The Psiphon program's configuration for one connection; `region` empty = automatic.
  QString buildClientConfigJson(const QString& region) const;
  // The name of the country with that code in `servers`, or empty.
  QString countryName(const QString& code) const;

  bool operator==(const PsiphonConfig& other) const = default;
};

Q_DECLARE_METATYPE(PsiphonCountry)
Q_DECLARE_METATYPE(PsiphonConfig)
