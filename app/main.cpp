// velmoravpn-app: opens the store, then shows the QML root (MyApp).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

#include "app/helpers/app_info.h"
#include "app/helpers/app_root.h"
#include "app/helpers/pref.h"

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  QGuiApplication::setApplicationName(QStringLiteral("velmoravpn"));
  QGuiApplication::setApplicationVersion(AppInfo::version());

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
