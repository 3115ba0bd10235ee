/*
 * Runs the real QML root against a temporary store and lets a test find, read and press what is on
 * screen. Both ways of starting go through one opening routine, which first stops an earlier run,
 * then fills the store, prepares the app and loads the engine. Lookups walk the window's item
 * tree, and stopping takes the pieces down in a fixed order and hands back the collected warnings.
 */
#include "app/tests/support/qml_root.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>

#include "app/app_root.h"
#include "app/base/app_translations.h"
#include "app/shell/app_theme.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/dialog_host.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/quick_find.h"

bool QmlRoot::start(const QString& screen, const QVariantMap& props,
                    const std::function<void()>& setup) {
  const bool opened = _open(
      [&] {
        // Consent is written before the caller's setup, so setup can still override it.
        Pref::setIsIntro();
        if (setup) setup();
      },
      true);
  if (!opened || !waitForScreen(QStringLiteral("mainScreen"))) return false;
  if (screen.isEmpty()) return true;
  Navigator::instance().push(screen, props);
  return true;
}

bool QmlRoot::startAtSplash(const std::function<void()>& setup) { return _open(setup, false); }

bool QmlRoot::_open(const std::function<void()>& setup, bool onMainScreen) {
  // Warnings left from an earlier run are dropped here, so read them with stop() before starting
  // again.
  stop();
  _dir = std::make_unique<QTemporaryDir>();
  if (!Pref::initializeStore(_dir->path())) return false;
  // Setup needs the open store, and runs before the app is prepared so that its values are already
  // there to be read.
  if (setup) setup();
  AppTranslations::resetLocale();
  AppTheme::instance().setSystemDarkOverride(false);
  AppRoot::prepare(parts);
  // Set before the engine loads, so the root comes up on the main screen instead of the splash.
  if (onMainScreen) Navigator::instance().replaceAll(QStringLiteral("MainScreen"));
  _engine = std::make_unique<QQmlApplicationEngine>();
  connect(_engine.get(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& ws) {
    for (const auto& w : ws) _warnings << w.toString();
  });
  AppRoot::registerQml(_engine.get());
  _engine->load(AppRoot::rootUrl());
  if (_engine->rootObjects().isEmpty()) return false;
  _window = qobject_cast<QQuickWindow*>(_engine->rootObjects().first());
  if (!_window) return false;
  _window->requestActivate();
  return QTest::qWaitForWindowActive(_window);
}

QStringList QmlRoot::stop() {
  if (_engine) {
    // The QML goes before the navigator and the controllers are reset, so no living item reacts to
    // those resets.
    Navigator::instance().setViewAttached(false);
    DialogHost::instance().reset();
    _engine.reset();
    // The engine owned the window, so the plain pointer would dangle after the reset.
    _window = nullptr;
    Navigator::instance().reset();
    ControllerScopes::instance().reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Checked apart from the engine, since an opening that failed early leaves a folder without one.
  // The store is closed before its folder is deleted.
  if (_dir) {
    Pref::closeStore();
    _dir.reset();
  }
  return std::exchange(_warnings, {});
}

QQuickItem* QmlRoot::_top() const {
  if (!_window) return nullptr;
  // Climbs to the topmost ancestor, so that the search covers the whole item tree.
  QQuickItem* top = _window->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return top;
}

QQuickItem* QmlRoot::item(const QString& name) const {
  std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* from) -> QQuickItem* {
    // A hidden item ends the search of its branch, as its children are hidden with it.
    if (!from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (auto* child : from->childItems())
      if (auto* hit = find(child)) return hit;
    return nullptr;
  };
  QQuickItem* top = _top();
  return top ? find(top) : nullptr;
}

QQuickItem* QmlRoot::find(const QString& name) const { return findItem(_top(), name); }

QString QmlRoot::text(const QString& name) const {
  auto* it = item(name);
  return it ? it->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

bool QmlRoot::press(const QString& name, int waitMs) {
  QQuickItem* it = nullptr;
  // The item is looked up again on each try, because a screen change may replace it while waiting.
  if (!QTest::qWaitFor([&] { return (it = item(name)) != nullptr; }, waitMs)) return false;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(it);
  if (!iface || !iface->actionInterface()) return false;
  if (!iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()))
    return false;
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  return true;
}

bool QmlRoot::waitForScreen(const QString& name, int waitMs) {
  return QTest::qWaitFor(
      [&] {
        // During a transition the named item may already be visible, so the stack must also have
        // stopped being busy.
        auto* stack = item(QStringLiteral("screenStack"));
        return item(name) && stack && !stack->property("busy").toBool();
      },
      waitMs);
}
