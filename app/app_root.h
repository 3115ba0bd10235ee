#pragma once
// The composition root: every controller's factory, handed its
// dependencies here (and nowhere else), and what the root of the user
// interface needs before any QML is loaded: the locale from the store, the
// translator, the fonts and the controls style. What QML sees of C++ (module
// "Velmora.Core") is declared in app/qml_types.h.
// The store must be open (Pref::initializeStore) before prepare().

#include <QObject>
#include <QUrl>
#include <memory>

#include "app/shell/qml_paths.h"

class APIs;
class AppsController;
class AuthController;
class HomeController;
class LanguageController;
class LocationPicker;
class MainController;
class MineController;
class QGuiApplication;
class QQmlEngine;
class DeviceService;
class OutsideActions;
class PopupService;
class StartupTasks;
class UpdateService;
class VpnProcesses;

// What the root hands the objects it makes, one of each for the run. Empty
// members get the real ones; tests pass their own (scripted programs, a
// memory proxy store, start-up tasks that record).
struct AppParts {
  std::shared_ptr<VpnProcesses> processes;  // the launcher's programs and the system proxy
  std::shared_ptr<DeviceService> device;    // identity, code, the device report
  std::shared_ptr<UpdateService> updates;   // the update check
  std::shared_ptr<PopupService> popups;     // the notices (also the QML singleton)
  std::shared_ptr<StartupTasks> startup;    // default: report, update check, then notices
  std::shared_ptr<OutsideActions> outside;  // browser, mail and share (the Me tab)
};

// The controllers as QML reaches them, by type: a screen holds
//   readonly property HomeController home: Controllers.homeController()
// Each call finds the registered instance or has the registry make one
// with the lifetime its factory gives it (ControllerRegistry).
class AppControllers : public QObject {
  Q_OBJECT
 public:
  static AppControllers& instance();

  Q_INVOKABLE HomeController* homeController();
  Q_INVOKABLE LocationPicker* locationPicker();
  Q_INVOKABLE APIs* apis();
  Q_INVOKABLE MainController* mainController();
  Q_INVOKABLE MineController* mineController();
  Q_INVOKABLE AuthController* authController();
  Q_INVOKABLE AppsController* appsController();
};

namespace AppRoot {

// Also keeps `parts` for the controllers its factories make (each call
// replaces them: a test's second root gets its own; they go when the
// application object does).
void prepare(AppParts parts = {});
void registerQml(QQmlEngine* engine);
// The run's language controller and notice service (QML's Lang and PopupService).
LanguageController* language();
PopupService* popups();
// The root QML file (MyApp.qml) inside the app's resources.
inline QUrl rootUrl() { return qml_paths::rootUrl(); }

}  // namespace AppRoot
