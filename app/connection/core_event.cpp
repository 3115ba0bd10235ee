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

}  // namespace

std::optional<CoreEvent> CoreEvent::fromLine(const QString& line) {
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject e = doc.object();
  CoreEvent c;
  c.event = e.value(QStringLiteral("event")).toString();
  c.addr = textOf(e.value(QStringLiteral("addr")));
  c.in = textOf(e.value(QStringLiteral("in")));
  c.out = textOf(e.value(QStringLiteral("out")));
  c.state = e.value(QStringLiteral("state")).toString();
  c.msg = textOf(e.value(QStringLiteral("msg")));
  return c;
}
