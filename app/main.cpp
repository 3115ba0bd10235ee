// velmoravpn-app: makes sure it is the user's only run, opens the store, then
// shows the QML root (MyApp) with the tray icon and the connection notices.
#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "app/app_root.h"
#include "app/base/app_info.h"
#include "app/connection/home_controller.h"
#include "app/desktop/connection_notices.h"
#include "app/desktop/tray_icon.h"
#include "app/platform/app_paths.h"
#include "app/platform/desktop_notifier.h"
#include "app/platform/quit_requests.h"
#include "app/platform/render_loop.h"
#include "app/platform/single_instance.h"
#include "app/platform/window_front.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/language_controller.h"
#include "app/shell/web_view_support.h"
#include "app/store/pref.h"

int main(int argc, char* argv[]) {
  WebViewSupport::initializeBeforeApp(render_loop::choose());
  // QApplication, not QGuiApplication: the tray icon's menu is a widget.
  QApplication app(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  QGuiApplication::setApplicationName(QStringLiteral("velmoravpn"));
  QGuiApplication::setApplicationVersion(AppInfo::version());
  // Desktops match the window to velmoravpn.desktop and its icon; the window
  // icon covers a run from the build folder.
  QGuiApplication::setDesktopFileName(QStringLiteral("velmoravpn"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/images/logo.png")));

  // Before anything touches the store or the system proxy: a second run
  // would repair the proxy from under the first one's tunnel.
  SingleInstance instance(QString::fromStdU16String(app_paths::dataFolder().u16string()));
  switch (instance.claim(QCoreApplication::arguments())) {
    case SingleInstance::Claim::Primary: break;
    case SingleInstance::Claim::HandedOver: return 0;
    case SingleInstance::Claim::NoAnswer:
      std::fprintf(stderr, "velmoravpn-app is running already but does not answer\n");
      return 1;
  }
  quit_requests::install(&app);

  // Nothing runs before the store is open: every later step reads it.
  Pref::initializeStore();
  QObject::connect(&app, &QGuiApplication::aboutToQuit, [] { Pref::flush(); });

  AppRoot::prepare();
  QQmlApplicationEngine engine;
  AppRoot::registerQml(&engine);
  engine.load(AppRoot::rootUrl());
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  auto showWindow = [window] { window_front::bringToFront(window); };
  QObject::connect(&instance, &SingleInstance::activationRequested, window,
                   [window](const QStringList&, const QString& token) {
                     window_front::bringToFront(window, token);
                   });

  auto& scopes = ControllerScopes::instance();
  HomeController* home = scopes.get<HomeController>();
  TrayIcon tray(home, scopes.find<LanguageController>(), showWindow, [] { QApplication::quit(); });
  const auto notifier = createDesktopNotifier(tray.systemTrayIcon());
  ConnectionNotices notices(home, notifier.get());
  return app.exec();
}
