#pragma once
// The composition root: every controller's factory, handed its
// dependencies here (and nowhere else), and what the root of the user
// interface needs before any QML is loaded: the
// locale from the store, the translator, the fonts, the controls style and
// the QML singletons (module "Velmora.Core"):
//   Theme (AppTheme), Lang (LanguageController), Controllers (registry),
//   Nav (Navigator), Dialogs (MyDialogs), DialogHost, Clock (AppClock), Store (prefs),
//   CachedImage (image://cached/<address> URLs), AppInfo (version),
//   PopupService (notice videos), WebViewSupport; the type FlowText; the
//   enumerations VpnMode and ConnectionState.
// The store must be open (Pref::initializeStore) before prepare().

#include <QUrl>

#include "app/shell/qml_paths.h"

class QGuiApplication;
class QQmlEngine;

namespace AppRoot {

// Also adds the controllers' factories (once).
void prepare();
void registerQml(QQmlEngine* engine);
// The root QML file (MyApp.qml) inside the app's resources.
inline QUrl rootUrl() { return qml_paths::rootUrl(); }

}  // namespace AppRoot
