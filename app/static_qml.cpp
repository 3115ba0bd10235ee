// The app's QML modules are static plugins, imported once in every program
// that loads the app's QML (velmora_link_app adds this file): the screens in
// "Velmora", the C++ types in "Velmora.Core".
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)
Q_IMPORT_QML_PLUGIN(VelmoraCorePlugin)
