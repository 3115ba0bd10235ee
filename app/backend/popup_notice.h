#pragma once
// A notice from the backend ("popups"): a title, HTML content and an optional
// video, shown once, daily or always (PopupService) in the notice dialog.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QRegularExpression>
#include <QString>
#include <QVariantMap>
#include <optional>

class PopupNotice {
 public:
  qint64 id = 0;
  QString title;
  QString content;
  std::optional<QString> video;  // none when missing, null or empty
  QString frequency =
      QStringLiteral("once");              // "once", "daily", "always"; other texts act as "once"
  QString layout = QStringLiteral("top");  // "top", "side", "wrap"; other texts act as "top"
  qint64 version = 0;

  // One element of the reply. None when it is not an object, when "id" or
  // "version" is there but not a JSON integer, or when "title", "content",
  // "frequency" or "layout" is there but not text; missing and null keys take
  // their defaults.
  static std::optional<PopupNotice> fromJson(const QJsonValue& element);
  // Every element, in order; empty when any element is unusable.
  static QList<PopupNotice> listFromJson(const QJsonArray& elements);
  QJsonObject toJson() const;

  // The shown-state key: id, "_", version ("12_3").
  QString key() const;
  // Title and content with the device-code placeholders filled in; the
  // content also loses its white background declarations, so that it stays
  // readable in the dark theme.
  QString displayTitle(const QString& deviceCode) const;
  QString displayContent(const QString& deviceCode) const;
  bool hasVideo() const { return video.has_value(); }
  bool sideBySide() const { return layout == QStringLiteral("side") && hasVideo(); }
  bool wrapAround() const { return layout == QStringLiteral("wrap") && hasVideo(); }

  // What the notice dialog binds to: key, title, content (both for display),
  // video ("" when none), layout ("side", "wrap" or "top" as shown).
  QVariantMap toVariant(const QString& deviceCode) const;

  // With no code, the text as it is; otherwise "{{tjm_code}}", "{tjm_code}",
  // "[tjm_code]" and then any bare "tjm_code" become the code.
  static QString _injectTjm(const QString& text, const QString& deviceCode);
  static const QRegularExpression& _whiteBackground();

  bool operator==(const PopupNotice& other) const = default;
};

Q_DECLARE_METATYPE(PopupNotice)
