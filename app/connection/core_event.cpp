#include "app/connection/core_event.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

namespace {

QString textOf(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    const double d = v.toDouble();
    // Only whole numbers a double holds exactly convert; a larger one would
    // not fit the integer at all.
    if (std::floor(d) == d && std::abs(d) < 9.0e15) return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return {};
}

std::optional<qint64> countOf(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // 2^53: every whole number up to it is exact in the double JSON gives.
  if (std::floor(d) != d || d < 0 || d > 9007199254740992.0) return std::nullopt;
  return static_cast<qint64>(d);
}

}  // namespace

std::optional<CoreEvent> CoreEvent::fromLine(const QString& line) {
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject e = doc.object();
  CoreEvent c;
  c.event = e.value(QStringLiteral("event")).toString();
  c.addr = textOf(e.value(QStringLiteral("addr")));
  c.in = countOf(e.value(QStringLiteral("in")));
  c.out = countOf(e.value(QStringLiteral("out")));
  c.state = e.value(QStringLiteral("state")).toString();
  c.msg = textOf(e.value(QStringLiteral("msg")));
  return c;
}
