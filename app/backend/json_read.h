#pragma once
// Lenient readers for backend records: a wrong type or a missing key yields
// the documented default instead of an error.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cmath>
#include <optional>

namespace jsonread {

// Any value as text: strings as they are, whole numbers in decimal digits,
// other numbers as written by JSON, booleans as true/false, objects and arrays
// as their compact JSON. Missing or null gives none.
inline std::optional<QString> text(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Double: {
      const double d = v.toDouble();
      if (std::floor(d) == d && std::abs(d) < 9.0e15)
        return QString::number(static_cast<qint64>(d));
      return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    default: return std::nullopt;
  }
}

inline QString textOr(const QJsonObject& o, const QString& key, const QString& absent = {}) {
  return text(o.value(key)).value_or(absent);
}

inline std::optional<QString> optionalText(const QJsonObject& o, const QString& key) {
  return text(o.value(key));
}

inline QJsonValue orNull(const std::optional<QString>& s) {
  return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null);
}

// A whole number read from the value's text; `absent` for missing, null or
// empty; 0 when the text is not a whole number.
inline qint64 wholeNumber(const QJsonValue& v, qint64 absent) {
  const auto t = text(v);
  if (!t || t->trimmed().isEmpty()) return absent;
  bool ok = false;
  const qint64 n = t->trimmed().toLongLong(&ok);
  return ok ? n : 0;
}

}  // namespace jsonread
