// Renders the splash, the consent dialog, the main screen and the account
// screens (signed out and in, with their dialogs) in light and dark, English
// and Chinese, into PNG files for review.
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
#include <algorithm>
#include <cstdio>

#include "app/controllers/language_controller.h"
#include "app/controllers/main_controller.h"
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

// The visible item of that name, or a dialog of that name held by one.
QObject* named(QQuickItem* from, const QString& name) {
  if (!from->isVisible()) return nullptr;
  if (from->objectName() == name) return from;
  if (auto* held = from->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return held;
  for (auto* child : from->childItems())
    if (auto* hit = named(child, name)) return hit;
  return nullptr;
}

void invoke(QQuickWindow* w, const char* name, const char* method) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  if (auto* obj = named(top, QLatin1String(name))) QMetaObject::invokeMethod(obj, method);
}

void scrollToEnd(QQuickWindow* w, const char* name) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  if (auto* flick = named(top, QLatin1String(name))) {
    const double end = flick->property("contentHeight").toDouble() - flick->property("height").toDouble();
    flick->setProperty("contentY", std::max(0.0, end));
  }
}

void settle() { QTest::qWait(450); }

// The Me tab signed out and in, its dialogs, and the account screens.
bool accountScreens(QQuickWindow* w, const QDir& out, const QString& tag) {
  bool ok = true;
  auto shot = [&](const QString& name) {
    settle();
    ok = save(w, out.filePath(QStringLiteral("%1-%2.png").arg(name, tag))) && ok;
  };
  auto& nav = Navigator::instance();
  Pref::setSettingsData({{"name", "Velmora"}, {"share", "Try Velmora"}, {"telegram", "https://t.me/velmora"},
                         {"whatsapp", "https://wa.me/1"}, {"email1", "help@velmora.test"},
                         {"customer_service_url", ""}});
  if (auto* mc = ControllerRegistry::instance().find<MainController>()) mc->changeTab(MainController::Me);
  shot(QStringLiteral("me-signed-out"));
  nav.push(QStringLiteral("SignInScreen"));
  shot(QStringLiteral("sign-in"));
  invoke(w, "signInButton", "clicked");
  shot(QStringLiteral("sign-in-errors"));
  nav.push(QStringLiteral("SignUpScreen"));
  shot(QStringLiteral("sign-up"));
  nav.pop();
  nav.push(QStringLiteral("ForgotPasswordScreen"));
  shot(QStringLiteral("forgot-password"));
  nav.pop();
  nav.pop();
  nav.push(QStringLiteral("AccountScreen"));
  shot(QStringLiteral("account-signed-out"));
  nav.pop();

  Pref::setUserData({{"id", "42"}, {"name", "Ada Lovelace"}, {"email", "ada.lovelace@velmora.test"},
                     {"image", QJsonValue::Null}});
  Pref::setTotalConnectionTime(3 * 3600 + 25 * 60);
  Pref::setTotalDataUsage(1572864LL * 1024);
  Pref::setVpnData({{"country_code", "jp"}});
  shot(QStringLiteral("me-signed-in"));
  scrollToEnd(w, "mineFlick");
  shot(QStringLiteral("me-signed-in-end"));
  invoke(w, "languageDialog", "open");
  shot(QStringLiteral("me-language-dialog"));
  invoke(w, "languageDialog", "close");
  invoke(w, "themeDialog", "open");
  shot(QStringLiteral("me-theme-dialog"));
  invoke(w, "themeDialog", "close");
  invoke(w, "logoutAlert", "open");
  shot(QStringLiteral("me-logout-alert"));
  invoke(w, "logoutAlert", "close");
  invoke(w, "contactSheet", "open");
  shot(QStringLiteral("me-contact-sheet"));
  invoke(w, "contactSheet", "close");
  settle();
  nav.push(QStringLiteral("AccountScreen"));
  shot(QStringLiteral("account"));
  nav.push(QStringLiteral("ProfileUpdateScreen"));
  shot(QStringLiteral("profile-update"));
  invoke(w, "updateButton", "clicked");
  shot(QStringLiteral("profile-update-errors"));
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  // Never the desktop's secret store: these runs use throw-away stores.
  qputenv("VELMORA_SECRET_STORE", "file");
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
        window->resize(420, 980);
        ok = accountScreens(window, out, tag) && ok;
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
