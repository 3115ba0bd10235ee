#pragma once
// The app's real QML root, offscreen, for tests of the screens: opened on
// the main screen with one screen pushed over it (as the user reaches it),
// or where the app itself starts (the splash). Finds items by name, presses
// them as a screen reader would, and collects the QML warnings it caused.

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "app/app_root.h"

class QmlRoot : public QObject {
  Q_OBJECT
 public:
  ~QmlRoot() override { stop(); }

  // What the root hands its controllers on the next start (empty members:
  // the real ones).
  AppParts parts;

  // A fresh store (consent given; `setup` may write more), the root, the
  // main screen and, when named, `screen` pushed over it with `props`.
  bool start(const QString& screen = {}, const QVariantMap& props = {},
             const std::function<void()>& setup = {});
  // A fresh store that only `setup` writes to (no consent yet) and the root
  // on the splash, as the app starts.
  bool startAtSplash(const std::function<void()>& setup = {});
  // Closes the root, the store and every controller. The warnings the QML
  // wrote while it ran.
  QStringList stop();

  QQuickWindow* window() const { return _window; }
  // The visible item of that name (screens under the top one are hidden).
  QQuickItem* item(const QString& name) const;
  // The item of that name, shown or not.
  QQuickItem* find(const QString& name) const;
  // Its "text" property, or "<no NAME>".
  QString text(const QString& name) const;
  // Waits until the item is there and runs its accessible press action;
  // false when it has none.
  bool press(const QString& name, int waitMs = 15000);
  // Waits until the screen stack has settled with `name` on top.
  bool waitForScreen(const QString& name, int waitMs = 15000);

 private:
  bool _open(const std::function<void()>& setup, bool onMainScreen);
  QQuickItem* _top() const;

  std::unique_ptr<QTemporaryDir> _dir;
  std::unique_ptr<QQmlApplicationEngine> _engine;
  QQuickWindow* _window = nullptr;
  QStringList _warnings;
};
