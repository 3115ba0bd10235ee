/*
 * Builds the places of QML files in the app's resources; QUrl needs the "qrc:/" spelling and QFile
 * ":/", so both prefixes must change together.
 */
#include "app/shell/qml_paths.h"

#include <QFile>

namespace qml_paths {

QUrl screenUrl(const QString& screen) {
  return qmlUrl(QStringLiteral("screens/") + screen + QStringLiteral(".qml"));
}

bool hasScreen(const QString& screen) {
  return QFile::exists(QStringLiteral(":/Velmora/qml/screens/") + screen + QStringLiteral(".qml"));
}

QUrl qmlUrl(const QString& relativePath) {
  return QUrl(QStringLiteral("qrc:/Velmora/qml/") + relativePath);
}

QUrl rootUrl() { return qmlUrl(QStringLiteral("MyApp.qml")); }

}  // namespace qml_paths
