/*
 * Turns popup records from the backend into PopupNotice values, and those into what the dialog
 * shows. Parsing is strict: listFromJson runs fromJson on the elements in order, and one bad
 * element discards the whole list. For display, toVariant combines the key, the two display texts
 * and a layout that falls back to "top" when there is no video. The display methods work on copies
 * and leave the stored title and content as they are.
 */
#include "app/backend/popup_notice.h"

#include <cmath>

namespace {

// A JSON integer: a number without a fraction that fits an integer.
std::optional<qint64> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // 9.0e15 lies below 2^53, so an accepted double converts to qint64 exactly: 3.0 gives 3, while
  // 3.5 gives none.
  if (std::floor(d) != d || std::abs(d) > 9.0e15) return std::nullopt;
  return static_cast<qint64>(d);
}

}  // namespace

std::optional<PopupNotice> PopupNotice::fromJson(const QJsonValue& element) {
  if (!element.isObject()) return std::nullopt;
  const QJsonObject o = element.toObject();
  PopupNotice n;
  // Returns false only for a present value of the wrong kind; a missing or null key leaves the
  // member's default in `out`.
  auto readInt = [&o](const char* key, qint64& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    const auto i = integer(v);
    if (!i) return false;
    out = *i;
    return true;
  };
  auto readText = [&o](const char* key, QString& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
  };
  if (!readInt("id", n.id) || !readInt("version", n.version) || !readText("title", n.title) ||
      !readText("content", n.content) || !readText("frequency", n.frequency) ||
      !readText("layout", n.layout)) {
    return std::nullopt;
  }
  const QJsonValue video = o.value(QStringLiteral("video"));
  // Unlike the keys above, a video of the wrong type does not reject the notice; it counts as
  // none.
  if (video.isString() && !video.toString().isEmpty()) n.video = video.toString();
  return n;
}

QList<PopupNotice> PopupNotice::listFromJson(const QJsonArray& elements) {
  QList<PopupNotice> out;
  for (const auto& e : elements) {
    auto n = fromJson(e);
    if (!n) return {};
    out.append(*n);
  }
  return out;
}

QJsonObject PopupNotice::toJson() const {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("title"), title},
          {QStringLiteral("content"), content},
          {QStringLiteral("video"), video ? QJsonValue(*video) : QJsonValue(QJsonValue::Null)},
          {QStringLiteral("frequency"), frequency},
          {QStringLiteral("layout"), layout},
          {QStringLiteral("version"), version}};
}

QString PopupNotice::key() const {
  return QString::number(id) + QLatin1Char('_') + QString::number(version);
}

const QRegularExpression& PopupNotice::_whiteBackground() {
  // Compiled once, on first use, and then shared. An alpha must be 1 to match, so
  // rgba(255,255,255,0.5) stays in the content.
  static const QRegularExpression re(
      QStringLiteral(
          R"(background(-color)?\s*:\s*(#fff\b|#ffffff|white|rgba?\(\s*255\s*,\s*255\s*,\s*255\s*(,\s*1(\.0*)?\s*)?\))\s*;?)"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

QString PopupNotice::_injectTjm(const QString& text, const QString& deviceCode) {
  if (deviceCode.isEmpty()) return text;
  QString out = text;
  // Longer forms go first: replacing the bare word first would turn "{{tjm_code}}" into "{{ABC}}"
  // and leave the braces in the text.
  for (const char* placeholder : {"{{tjm_code}}", "{tjm_code}", "[tjm_code]", "tjm_code"}) {
    out.replace(QLatin1String(placeholder), deviceCode);
  }
  return out;
}

QString PopupNotice::displayTitle(const QString& deviceCode) const {
  return _injectTjm(title, deviceCode);
}

QString PopupNotice::displayContent(const QString& deviceCode) const {
  QString stripped = content;
  // Stripped before the code goes in, so the pattern does not touch the inserted code.
  stripped.remove(_whiteBackground());
  return _injectTjm(stripped, deviceCode);
}

QVariantMap PopupNotice::toVariant(const QString& deviceCode) const {
  const QString shownLayout = sideBySide()
                                  ? QStringLiteral("side")
                                  : (wrapAround() ? QStringLiteral("wrap") : QStringLiteral("top"));
  return {{QStringLiteral("key"), key()},
          {QStringLiteral("title"), displayTitle(deviceCode)},
          {QStringLiteral("content"), displayContent(deviceCode)},
          {QStringLiteral("video"), video.value_or(QString())},
          {QStringLiteral("layout"), shownLayout}};
}
