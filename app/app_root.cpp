/*
 * Builds the object graph of a run and the global state QML needs before it loads. prepare() fills
 * gaps in the handed parts, keeps them in one function-local static, registers the controller
 * factories, then sets locale, style and fonts. The factories read that static when they run, so a
 * controller gets the parts current at its creation. QML reaches controllers through
 * AppControllers, which asks the registry. Call prepare() first, then registerQml() before the
 * engine loads QML.
 */
#include "app/app_root.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>

#include "app/account/auth_controller.h"
#include "app/account/mine_controller.h"
#include "app/account/outside_actions.h"
#include "app/apps/apps_controller.h"
#include "app/backend/device_service.h"
#include "app/base/app_clock.h"
#include "app/base/app_info.h"
#include "app/base/app_translations.h"
#include "app/catalogue/api_services.h"
#include "app/catalogue/dot_world_map.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_backend.h"
#include "app/home/location_picker.h"
#include "app/home/main_controller.h"
#include "app/home/startup_tasks.h"
#include "app/notices/cached_image.h"
#include "app/notices/flow_text.h"
#include "app/notices/popup_service.h"
#include "app/notices/update_service.h"
#include "app/platform/media_backend.h"
#include "app/shell/app_theme.h"
#include "app/shell/controller_registry.h"
#include "app/shell/dialog_host.h"
#include "app/shell/language_controller.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/shell/painted_items.h"
#include "app/shell/web_view_support.h"
#include "app/store/pref.h"

namespace AppRoot {
namespace {

// Made by the registry: QML only borrows it.
template <class T>
T* borrowed() {
  T* made = ControllerRegistry::instance().get<T>();
  // QML takes ownership of a parentless QObject returned by an invokable method, so its garbage
  // collector could delete a controller the registry still holds. CppOwnership prevents that.
  if (made) QJSEngine::setObjectOwnership(made, QJSEngine::CppOwnership);
  return made;
}

// The run's parts, as the last prepare() was handed them.
AppParts& current() {
  // Starts with empty pointers, so popups() gives null until prepare() has run, and again once the
  // post routine has cleared the parts.
  static AppParts parts;
  return parts;
}

// Looks before it makes, so prepare(), language() and registerQml() share one permanent object.
LanguageController* languageController() {
  auto& reg = ControllerRegistry::instance();
  if (auto* lc = reg.find<LanguageController>()) return lc;
  return reg.putPermanent(new LanguageController());
}

// Every controller QML or C++ may ask the registry for, made with what it
// needs. The first registration of a class wins.
void addControllerFactories() {
  using Lifetime = ControllerRegistry::Lifetime;
  // Resolved when a factory runs, not when it is registered: asking for APIs or LocationPicker
  // first obtains the HomeController they are built on.
  auto home = [] { return ControllerRegistry::instance().get<HomeController>(); };
  // current() is called at creation time, so after a second prepare() this factory, though
  // registered earlier, hands out the new parts.
  ControllerRegistry::addFactory(
      QStringLiteral("HomeController"), [] { return new HomeController(current().processes); },
      Lifetime::Run);
  ControllerRegistry::addFactory(QStringLiteral("APIs"), [home] { return new APIs(home()); });
  ControllerRegistry::addFactory(QStringLiteral("LocationPicker"),
                                 [home] { return new LocationPicker(home()); });
  ControllerRegistry::addFactory(QStringLiteral("MainController"),
                                 [] { return new MainController(current().startup); });
  ControllerRegistry::addFactory(QStringLiteral("MineController"),
                                 [] { return new MineController(current().outside); });
  ControllerRegistry::addFactory(QStringLiteral("AuthController"),
                                 [] { return new AuthController(); });
  ControllerRegistry::addFactory(QStringLiteral("AppsController"),
                                 [] { return new AppsController(); });
  ControllerRegistry::addFactory(QStringLiteral("LanguageController"),
                                 [] { return new LanguageController(); });
}

}  // namespace

LanguageController* language() { return languageController(); }
PopupService* popups() { return current().popups.get(); }

}  // namespace AppRoot

AppControllers& AppControllers::instance() {
  static AppControllers* controllers = new AppControllers();  // lives for the process
  return *controllers;
}

HomeController* AppControllers::homeController() { return AppRoot::borrowed<HomeController>(); }
LocationPicker* AppControllers::locationPicker() { return AppRoot::borrowed<LocationPicker>(); }
APIs* AppControllers::apis() { return AppRoot::borrowed<APIs>(); }
MainController* AppControllers::mainController() { return AppRoot::borrowed<MainController>(); }
MineController* AppControllers::mineController() { return AppRoot::borrowed<MineController>(); }
AuthController* AppControllers::authController() { return AppRoot::borrowed<AuthController>(); }
AppsController* AppControllers::appsController() { return AppRoot::borrowed<AppsController>(); }

namespace AppRoot {

void prepare(AppParts parts) {
  // Defaults are filled in dependency order: the notices need the device service, and the start-up
  // tasks need device, updates and notices.
  if (!parts.processes) parts.processes = std::make_shared<VpnProcesses>();
  if (!parts.outside) parts.outside = OutsideActions::desktop();
  if (!parts.device) parts.device = std::make_shared<DeviceService>();
  if (!parts.updates) parts.updates = std::make_shared<UpdateService>();
  if (!parts.popups) parts.popups = std::make_shared<PopupService>(parts.device);
  if (!parts.startup) {
    // The tasks copy the shared pointers because `parts` is moved from below; the copies also keep
    // these services alive as long as the tasks exist.
    parts.startup = std::make_shared<StartupTasks>(
        StartupTasks::Tasks{[updates = parts.updates] { return updates->checkAndPrompt(); },
                            [popups = parts.popups] { return popups->showIfNeeded(); },
                            [device = parts.device] { device->report(); }});
  }
  current() = std::move(parts);
  addControllerFactories();
  const QString lan = AppTranslations::normalizeCode(Pref::lan());
  AppTranslations::setCurrentLocale(lan);
  AppTranslations::setFallbackLocale(lan);
  QLocale::setDefault(QLocale(lan));

  // Guards process-wide setup: without it a second prepare() would stack another translator and
  // post routine.
  static bool once = false;
  if (!once) {
    once = true;
    // The parts go with the application object, not after it.
    qAddPostRoutine([] { current() = {}; });
    media_backend::choose();
    // The cast gives null without a GUI application, and the flag is already set by then, so the
    // application object must exist before the first prepare().
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      app->installTranslator(new AppTranslator(app));
    }
    // Qt Quick Controls needs its style chosen before QML that imports it is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
  }
  AppTheme::loadFonts();
  // Han characters come from Noto Sans CJK SC, not a Japanese face.
  QFont::insertSubstitutions(AppTheme::fontFamily(), {QStringLiteral("Noto Sans CJK SC"),
                                                      QStringLiteral("Microsoft YaHei")});
  QFont font(AppTheme::fontFamily());
  // Chinese text falls back to Noto CJK (system font) through fontconfig.
  font.setPixelSize(14);
  QGuiApplication::setFont(font);
  AppTheme::instance().reload();
  languageController();
}

void registerQml(QQmlEngine* engine) {
  engine->addImportPath(QStringLiteral("qrc:/"));
  if (!engine->imageProvider(QStringLiteral("cached")))
    engine->addImageProvider(QStringLiteral("cached"), new CachedImageProvider);
  // A locale change makes the engine re-evaluate its translated bindings. UniqueConnection keeps a
  // repeated call from retranslating twice per change.
  QObject::connect(languageController(), &LanguageController::localeChanged, engine,
                   &QQmlEngine::retranslate, Qt::UniqueConnection);
}

}  // namespace AppRoot
