// velmoravpn-app: opens the store, then shows the QML root (MyApp).
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>

#include "app/helpers/app_info.h"
#include "app/helpers/app_root.h"
#include "app/helpers/pref.h"
#include "app/helpers/web_view_support.h"
#include "app/platform/quit_requests.h"

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

int main(int argc, char* argv[]) {
  WebViewSupport::initializeBeforeApp();
  QGuiApplication app(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  QGuiApplication::setApplicationName(QStringLiteral("velmoravpn"));
  QGuiApplication::setApplicationVersion(AppInfo::version());
  // Desktops match the window to velmoravpn.desktop and its icon; the window
  // icon covers a run from the build folder.
  QGuiApplication::setDesktopFileName(QStringLiteral("velmoravpn"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/images/logo.png")));
  quit_requests::install(&app);

  // Nothing runs before the store is open: every later step reads it.
  Pref::initializeStore();
  QObject::connect(&app, &QGuiApplication::aboutToQuit, [] { Pref::flush(); });

  AppRoot::prepare();
  QQmlApplicationEngine engine;
  AppRoot::registerQml(&engine);
  engine.load(AppRoot::rootUrl());
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}
