/*
 * Gives C++ classes their QML names through small structs that hold no data of their own. For a
 * singleton the engine calls the struct's static create(), which mostly returns an object owned by
 * C++, passed through borrowed() so that the engine will not delete it. Types the app makes itself
 * are uncreatable: QML can hold and use them but not instantiate them. The painted items at the
 * end are ordinary elements that screens create. QML code depends on the names given here, so
 * renaming one breaks the files that use it.
 */
#pragma once
// The C++ types QML sees, all in the module "Velmora.Core", declared here
// once (qmltyperegistrar turns these into the module's registrations and
// its type information for the QML tooling). The classes live in their
// feature modules; these declarations only name them for QML.

#include <QtQml/qqmlregistration.h>
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>

#include "app/account/auth_controller.h"
#include "app/account/mine_controller.h"
#include "app/app_root.h"
#include "app/apps/apps_controller.h"
#include "app/base/app_clock.h"
#include "app/base/app_info.h"
#include "app/catalogue/api_services.h"
#include "app/catalogue/dot_world_map.h"
#include "app/connection/home_controller.h"
#include "app/connection/vpn_backend.h"
#include "app/home/location_picker.h"
#include "app/home/main_controller.h"
#include "app/notices/cached_image.h"
#include "app/notices/flow_text.h"
#include "app/notices/popup_service.h"
#include "app/notices/video_image.h"
#include "app/shell/app_theme.h"
#include "app/shell/dialog_host.h"
#include "app/shell/language_controller.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/shell/painted_items.h"
#include "app/shell/web_view_support.h"
#include "app/store/pref.h"

namespace qml_types {

// A singleton made by C++ for the run: QML only borrows it.
template <class T>
T* borrowed(T* made) {
  // The engine takes ownership of what a singleton's create() returns unless it is told otherwise,
  // and would delete the shared object along with itself. Null is passed on untouched, since
  // AppRoot hands over pointers where the instance() functions give references.
  if (made) QJSEngine::setObjectOwnership(made, QJSEngine::CppOwnership);
  return made;
}

}  // namespace qml_types

// Singletons under these names: most are made by C++ for the run and only
// borrowed by QML; AppInfo and CachedImage are made per engine.

struct ThemeSingleton {
  // Q_GADGET leaves the access at private, hence the `public:` before create(), which the engine
  // has to be able to call. The same holds for the other singletons.
  Q_GADGET
  QML_FOREIGN(AppTheme)
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
 public:
  // AppTheme can also be default-constructed, so without create() the engine would make a second
  // one, and changes made through instance() in C++ would not signal to QML.
  static AppTheme* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&AppTheme::instance());
  }
};

struct LangSingleton {
  Q_GADGET
  QML_FOREIGN(LanguageController)
  QML_NAMED_ELEMENT(Lang)
  QML_SINGLETON
 public:
  static LanguageController* create(QQmlEngine*, QJSEngine*) {
    // The engine asks once, on first use, and keeps the object from then on, so what is returned
    // here must stay valid as long as the engine uses it.
    return qml_types::borrowed(AppRoot::language());
  }
};

// QML gets at the controllers through this object; the controller types further down only make the
// returned pointers known to it.
struct ControllersSingleton {
  Q_GADGET
  QML_FOREIGN(AppControllers)
  QML_NAMED_ELEMENT(Controllers)
  QML_SINGLETON
 public:
  static AppControllers* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&AppControllers::instance());
  }
};

struct NavSingleton {
  Q_GADGET
  QML_FOREIGN(Navigator)
  QML_NAMED_ELEMENT(Nav)
  QML_SINGLETON
 public:
  static Navigator* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&Navigator::instance());
  }
};

// QML says Dialogs where C++ says MyDialogs; DialogHost below is a separate singleton.
struct DialogsSingleton {
  Q_GADGET
  QML_FOREIGN(MyDialogs)
  QML_NAMED_ELEMENT(Dialogs)
  QML_SINGLETON
 public:
  static MyDialogs* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&MyDialogs::instance());
  }
};

struct DialogHostSingleton {
  Q_GADGET
  QML_FOREIGN(DialogHost)
  QML_NAMED_ELEMENT(DialogHost)
  QML_SINGLETON
 public:
  static DialogHost* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&DialogHost::instance());
  }
};

struct ClockSingleton {
  Q_GADGET
  QML_FOREIGN(AppClock)
  QML_NAMED_ELEMENT(Clock)
  QML_SINGLETON
 public:
  static AppClock* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&AppClock::instance());
  }
};

// Store in QML is the PrefNotifier object, not Pref, which C++ code such as AppTheme calls
// directly.
struct StoreSingleton {
  Q_GADGET
  QML_FOREIGN(PrefNotifier)
  QML_NAMED_ELEMENT(Store)
  QML_SINGLETON
 public:
  static PrefNotifier* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&PrefNotifier::instance());
  }
};

struct CachedImageSingleton {
  Q_GADGET
  QML_FOREIGN(CachedImage)
  QML_NAMED_ELEMENT(CachedImage)
  QML_SINGLETON
 public:
  // This bypasses borrowed(), so the object goes with its engine, and C++ must not keep the
  // pointer beyond that.
  static CachedImage* create(QQmlEngine*, QJSEngine*) {
    return new CachedImage;  // one per engine, the engine's
  }
};

struct WebViewSupportSingleton {
  Q_GADGET
  QML_FOREIGN(WebViewSupport)
  QML_NAMED_ELEMENT(WebViewSupport)
  QML_SINGLETON
 public:
  static WebViewSupport* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(&WebViewSupport::instance());
  }
};

struct AppInfoSingleton {
  Q_GADGET
  QML_FOREIGN(AppInfo)
  QML_NAMED_ELEMENT(AppInfo)
  QML_SINGLETON
 public:
  // Each engine gets its own object, so member state set in one is not seen through another.
  static AppInfo* create(QQmlEngine*, QJSEngine*) {
    return new AppInfo;  // one per engine, the engine's
  }
};

struct PopupServiceSingleton {
  Q_GADGET
  QML_FOREIGN(PopupService)
  QML_NAMED_ELEMENT(PopupService)
  QML_SINGLETON
 public:
  // Like Lang, this comes from AppRoot as a pointer, and the lifetime rule given there applies.
  static PopupService* create(QQmlEngine*, QJSEngine*) {
    return qml_types::borrowed(AppRoot::popups());
  }
};

// Controllers QML holds typed (Controllers.homeController()); made only by C++.

struct HomeControllerType {
  // An uncreatable type still exposes its properties, methods and enums, so QML can declare a
  // property of type HomeController and have it checked. Writing HomeController {} fails with the
  // text given here.
  Q_GADGET
  QML_FOREIGN(HomeController)
  QML_NAMED_ELEMENT(HomeController)
  QML_UNCREATABLE("made by the app")
};

struct LocationPickerType {
  Q_GADGET
  QML_FOREIGN(LocationPicker)
  QML_NAMED_ELEMENT(LocationPicker)
  QML_UNCREATABLE("made by the app")
};

struct APIsType {
  Q_GADGET
  QML_FOREIGN(APIs)
  QML_NAMED_ELEMENT(APIs)
  QML_UNCREATABLE("made by the app")
};

struct MainControllerType {
  Q_GADGET
  QML_FOREIGN(MainController)
  QML_NAMED_ELEMENT(MainController)
  QML_UNCREATABLE("made by the app")
};

struct MineControllerType {
  Q_GADGET
  QML_FOREIGN(MineController)
  QML_NAMED_ELEMENT(MineController)
  QML_UNCREATABLE("made by the app")
};

struct AuthControllerType {
  Q_GADGET
  QML_FOREIGN(AuthController)
  QML_NAMED_ELEMENT(AuthController)
  QML_UNCREATABLE("made by the app")
};

struct AppsControllerType {
  Q_GADGET
  QML_FOREIGN(AppsController)
  QML_NAMED_ELEMENT(AppsController)
  QML_UNCREATABLE("made by the app")
};

// The location lists (LocationPicker's): their models and the values their
// rows and the current-server row hold.

struct ServerValue {
  // The lower-case name is required: QML value types start with a small letter, object types with
  // a capital. A value is copied on assignment, so QML holds its own copy of a server, not a
  // reference to the catalogue's.
  Q_GADGET
  QML_FOREIGN(ServerItem)
  QML_NAMED_ELEMENT(server)
  QML_UNCREATABLE("servers come from the catalogue")
};

struct CurrentServerValue {
  Q_GADGET
  QML_FOREIGN(CurrentServer)
  QML_NAMED_ELEMENT(currentServer)
  QML_UNCREATABLE("made by the location picker")
};

// Registering the model lets QML hold it in a typed property, while the instances come from C++.
struct ServerListModelType {
  Q_GADGET
  QML_FOREIGN(ServerListModel)
  QML_NAMED_ELEMENT(ServerListModel)
  QML_UNCREATABLE("made by the location picker")
};

struct RegionListModelType {
  Q_GADGET
  QML_FOREIGN(RegionListModel)
  QML_NAMED_ELEMENT(RegionListModel)
  QML_UNCREATABLE("made by the location picker")
};

struct ServerGroupListModelType {
  Q_GADGET
  QML_FOREIGN(ServerGroupListModel)
  QML_NAMED_ELEMENT(ServerGroupListModel)
  QML_UNCREATABLE("made by the location picker")
};

// Enumerations: AppScreen.Account, VpnMode.china, ConnectionState.Connected.

namespace AppScreenEnum {
// A namespace cannot carry Q_GADGET, so Q_NAMESPACE supplies the meta-object the QML macros attach
// to. The enums come from AppScreens, in the plural, and only those it declares to the meta-object
// system show up.
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(AppScreens)
QML_NAMED_ELEMENT(AppScreen)
}  // namespace AppScreenEnum

namespace VpnModeEnum {
// The wrapper's name, VpnModeEnum, does not appear in QML; only the element name does.
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(VpnModes)
QML_NAMED_ELEMENT(VpnMode)
}  // namespace VpnModeEnum

namespace ConnectionStateEnum {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(ConnectionStates)
QML_NAMED_ELEMENT(ConnectionState)
}  // namespace ConnectionStateEnum

// Items screens create.

struct GradientTextItem {
  // Nothing marks this or the following items uncreatable, so a screen can write GradientText {}.
  // The engine then default-constructs the class, which must therefore keep a constructor callable
  // without arguments.
  Q_GADGET
  QML_FOREIGN(GradientText)
  QML_NAMED_ELEMENT(GradientText)
};

struct SoftShadowItem {
  Q_GADGET
  QML_FOREIGN(SoftShadow)
  QML_NAMED_ELEMENT(SoftShadow)
};

struct FlagImageItem {
  Q_GADGET
  QML_FOREIGN(FlagImage)
  QML_NAMED_ELEMENT(FlagImage)
};

struct DotMapPainterItem {
  Q_GADGET
  QML_FOREIGN(DotMapPainter)
  QML_NAMED_ELEMENT(DotMapPainter)
};

struct PulsePainterItem {
  Q_GADGET
  QML_FOREIGN(PulsePainter)
  QML_NAMED_ELEMENT(PulsePainter)
};

struct FlowTextItem {
  Q_GADGET
  QML_FOREIGN(FlowText)
  QML_NAMED_ELEMENT(FlowText)
};

// QML_FOREIGN needs the complete class, so a further item also needs its header in the include
// list above.
struct VideoImageItem {
  Q_GADGET
  QML_FOREIGN(VideoImage)
  QML_NAMED_ELEMENT(VideoImage)
};
