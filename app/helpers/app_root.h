#pragma once
// What the root of the user interface needs before any QML is loaded: the
// locale from the store, the translator, the fonts, the controls style and
// the QML singletons (module "Velmora.Core"):
//   Theme (AppTheme), Lang (LanguageController), Controllers (registry),
//   Nav (Navigator), Dialogs (MyDialogs), DialogHost, Clock (AppClock), Store (prefs),
//   CachedImage (image://cached/<address> URLs), AppInfo (version),
//   PopupService (notice videos), WebViewSupport; the type FlowText.
// The store must be open (Pref::initializeStore) before prepare().

#include <QUrl>

class QGuiApplication;
class QQmlEngine;

namespace AppRoot {

void prepare();
void registerQml(QQmlEngine* engine);
// The root QML file (MyApp.qml) inside the app's resources.
QUrl rootUrl();
QUrl qmlUrl(const QString& relativePath);
QUrl screenUrl(const QString& screen);
bool hasScreen(const QString& screen);

}  // namespace AppRoot
