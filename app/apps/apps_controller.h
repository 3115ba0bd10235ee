#pragma once
// The apps tab's list: the backend's "recommend-apps", else the list stored
// from the last good answer, else the twelve built-in entries. Registered by
// the apps screen; lives as long as the main screen, so the list survives tab
// switches and a change of appearance (each new screen still reloads).
//
// QML reads each app as a map:
//   {name, description, descriptionKey, logo, screenshots, link, builtIn,
//    icon, colors}
// and opens one with open(index); open() shows "open_failed" itself.

#include <QFuture>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "app/backend/recommend_app.h"

class AppsController : public QObject {
  Q_OBJECT
  // Null (undefined in QML) until a list is known; then the list, maybe empty.
  Q_PROPERTY(QVariant apps READ appsVariant NOTIFY appsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)

 public:
  explicit AppsController(QObject* parent = nullptr);

  // The stored list when this has none, then the backend's (10 s at most).
  // On any failure the list stays, or becomes the built-in one. A load
  // asked for while one runs joins it.
  Q_INVOKABLE QFuture<void> _load();
  Q_INVOKABLE void load() { _load(); }

  // Opens the app's link in the default browser; shows "open_failed" when
  // there is none or the browser cannot be started.
  Q_INVOKABLE void open(int index);

  const std::optional<QList<RecommendApp>>& apps() const { return _apps; }
  QVariant appsVariant() const;
  bool loading() const { return _running.has_value(); }

  static const QList<RecommendApp>& builtInApps();
  // Every logo, then its screenshots, app by app: what the image cache keeps.
  static QStringList imageAddresses(const QList<RecommendApp>& apps);
  static QVariantMap toMap(const RecommendApp& app);

  static constexpr int kTimeoutMs = 10000;

 signals:
  void appsChanged();
  void loadingChanged();

 private:
  void _show(const QList<RecommendApp>& apps);

  std::optional<QList<RecommendApp>> _apps;
  std::optional<QFuture<void>> _running;
  QNetworkAccessManager _net;
};
