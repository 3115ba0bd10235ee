// Renders the splash, the consent dialog and the main screen in light and
// dark, English and Chinese, into PNG files for review.
// Usage: velmora_screenshots <output folder>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

#include "app/controllers/language_controller.h"
#include "app/helpers/app_clock.h"
#include "app/helpers/app_root.h"
#include "app/helpers/app_theme.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/navigator.h"
#include "app/helpers/pref.h"

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

bool save(QQuickWindow* w, const QString& path) {
  for (int i = 0; i < 20; ++i) QTest::qWait(15);  // let animations settle a frame or two
  const QImage img = w->grabWindow();
  if (img.isNull() || !img.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  bool ok = true;
  for (const QString lan : {QStringLiteral("en"), QStringLiteral("zh")}) {
    for (const bool dark : {false, true}) {
      QTemporaryDir store;
      Pref::initializeStore(store.path());
      Pref::setLan(lan);
      Pref::setIsDarkMode(dark);
      AppTheme::instance().setSystemDarkOverride(dark);
      AppClock::instance().setManual(true);
      AppRoot::prepare();
      const QString tag = lan + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      {
        QQmlApplicationEngine engine;
        AppRoot::registerQml(&engine);
        engine.load(AppRoot::rootUrl());
        if (engine.rootObjects().isEmpty()) return 1;
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        AppClock::instance().advance(900);
        ok = save(window, out.filePath(QStringLiteral("splash-%1.png").arg(tag))) && ok;
        AppClock::instance().advance(600);
        QTest::qWait(400);  // the dialog's own fade
        ok = save(window, out.filePath(QStringLiteral("consent-%1.png").arg(tag))) && ok;
        if (auto* agree = window->findChild<QQuickItem*>(QStringLiteral("agreeButton"))) {
          QMetaObject::invokeMethod(agree, "clicked");
        }
        QTest::qWait(500);
        ok = save(window, out.filePath(QStringLiteral("main-%1.png").arg(tag))) && ok;
        Navigator::instance().setViewAttached(false);
      }
      Navigator::instance().reset();
      ControllerRegistry::instance().reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      Pref::closeStore();
    }
  }
  return ok ? 0 : 1;
}
