#pragma once
// Where the app's QML files lie inside its resources (module "Velmora").

#include <QString>
#include <QUrl>

namespace qml_paths {

// The root QML file (MyApp.qml).
QUrl rootUrl();
QUrl qmlUrl(const QString& relativePath);
QUrl screenUrl(const QString& screen);
bool hasScreen(const QString& screen);

}  // namespace qml_paths
