#pragma once
// The running app's version and build number, set once in CMake (project
// VERSION and VELMORA_BUILD_NUMBER); the Windows version resource is made
// from the same values. QML: AppInfo.version, AppInfo.buildNumber.

#include <QObject>
#include <QString>

class AppInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString buildNumber READ buildNumber CONSTANT)

 public:
  explicit AppInfo(QObject* parent = nullptr) : QObject(parent) {}
  static QString version();      // "1.2.3"
  static QString buildNumber();  // "0" when the build has none
};
