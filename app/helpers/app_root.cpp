/*
 * Sets up language, fonts and QML types before the interface loads, then readies an engine for it.
 * The first prepare() registers the types and singletons; each call applies the stored locale, the
 * font and the theme again. registerQml() then gives an engine its import path, image provider and
 * retranslation. Singletons reach QML as objects that C++ made and keeps. The remaining functions
 * build addresses under one resource folder.
 */
#include "app/helpers/app_root.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>

#include "app/controllers/language_controller.h"
#include "app/helpers/app_clock.h"
#include "app/helpers/app_info.h"
#include "app/helpers/app_theme.h"
#include "app/helpers/app_translations.h"
#include "app/helpers/cached_image.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/dialog_host.h"
#include "app/helpers/dot_world_map.h"
#include "app/helpers/flow_text.h"
#include "app/helpers/my_dialogs.h"
#include "app/helpers/navigator.h"
#include "app/helpers/painted_items.h"
#include "app/helpers/pref.h"
#include "app/helpers/web_view_support.h"
#include "app/platform/media_backend.h"
#include "app/services/popup_service.h"
#include "app/services/vpn/vpn_backend.h"

namespace AppRoot {
namespace {

// The getter runs when an engine first needs the singleton, not at registration. C++ keeps
// ownership; otherwise the engine could delete an object that C++ code still uses.
template <class T>
void singleton(const char* name, T* (*get)()) {
  qmlRegisterSingletonType<T>("Velmora.Core", 1, 0, name,
                              [get](QQmlEngine*, QJSEngine*) -> QObject* {
                                QObject* obj = get();
                                QJSEngine::setObjectOwnership(obj, QJSEngine::CppOwnership);
                                return obj;
                              });
}

// Permanent registration puts the controller in scope 0, so it stays when a screen leaves the
// stack; later calls find the same instance while it is registered.
LanguageController* language() {
  auto& reg = ControllerRegistry::instance();
  if (auto* lc = reg.find<LanguageController>()) return lc;
  return reg.putPermanent(new LanguageController());
}

}  // namespace

void prepare() {
  const QString lan = AppTranslations::normalizeCode(Pref::lan());
  AppTranslations::setCurrentLocale(lan);
  AppTranslations::setFallbackLocale(lan);
  QLocale::setDefault(QLocale(lan));

  static bool once = false;
  // Translator and QML registrations last for the whole process; a second pass would install
  // another translator. The steps after this block repeat on each call, the locale steps above it
  // too.
  if (!once) {
    once = true;
    media_backend::choose();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      app->installTranslator(new AppTranslator(app));
    }
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    singleton<AppTheme>("Theme", [] { return &AppTheme::instance(); });
    singleton<LanguageController>("Lang", [] { return language(); });
    singleton<ControllerRegistry>("Controllers", [] { return &ControllerRegistry::instance(); });
    singleton<Navigator>("Nav", [] { return &Navigator::instance(); });
    singleton<MyDialogs>("Dialogs", [] { return &MyDialogs::instance(); });
    singleton<DialogHost>("DialogHost", [] { return &DialogHost::instance(); });
    singleton<AppClock>("Clock", [] { return &AppClock::instance(); });
    singleton<PrefNotifier>("Store", [] { return &PrefNotifier::instance(); });
    // QML can read the enum's values but not create an object of it.
    qmlRegisterUncreatableMetaObject(VpnModes::staticMetaObject, "Velmora.Core", 1, 0, "VpnMode",
                                     QStringLiteral("VpnMode is an enumeration"));
    qmlRegisterType<GradientText>("Velmora.Core", 1, 0, "GradientText");
    qmlRegisterType<SoftShadow>("Velmora.Core", 1, 0, "SoftShadow");
    qmlRegisterType<FlagImage>("Velmora.Core", 1, 0, "FlagImage");
    qmlRegisterType<DotMapPainter>("Velmora.Core", 1, 0, "DotMapPainter");
    qmlRegisterType<PulsePainter>("Velmora.Core", 1, 0, "PulsePainter");
    singleton<CachedImage>("CachedImage", [] { return &CachedImage::instance(); });
    singleton<WebViewSupport>("WebViewSupport", [] { return &WebViewSupport::instance(); });
    singleton<AppInfo>("AppInfo", [] { return &AppInfo::instance(); });
    singleton<PopupService>("PopupService", [] { return &PopupService::instance(); });
    qmlRegisterType<FlowText>("Velmora.Core", 1, 0, "FlowText");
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
  language();
}

void registerQml(QQmlEngine* engine) {
  engine->addImportPath(QStringLiteral("qrc:/"));
  // The engine owns its providers; the check keeps a repeated call from replacing the one in use.
  if (!engine->imageProvider(QStringLiteral("cached")))
    engine->addImageProvider(QStringLiteral("cached"), new CachedImageProvider);
  // UniqueConnection keeps a repeated call for the same engine from retranslating twice per
  // language change.
  QObject::connect(language(), &LanguageController::localeChanged, engine, &QQmlEngine::retranslate,
                   Qt::UniqueConnection);
}

QUrl screenUrl(const QString& screen) {
  return qmlUrl(QStringLiteral("screens/") + screen + QStringLiteral(".qml"));
}

// QFile takes resource paths with a leading colon where QML uses qrc URLs; the folder must stay
// the one screenUrl() builds.
bool hasScreen(const QString& screen) {
  return QFile::exists(QStringLiteral(":/Velmora/qml/screens/") + screen + QStringLiteral(".qml"));
}

QUrl qmlUrl(const QString& relativePath) {
  return QUrl(QStringLiteral("qrc:/Velmora/qml/") + relativePath);
}
QUrl rootUrl() { return qmlUrl(QStringLiteral("MyApp.qml")); }

}  // namespace AppRoot
