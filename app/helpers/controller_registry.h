#pragma once
// One instance per controller class. The first registration of a class wins;
// a later one gets the existing instance back and its own object is deleted.
// A controller belongs to the screen that was on top of the navigation stack
// when it was registered (scope 0 = the whole run when the stack is empty or
// when registered with putPermanent) and is disposed when that screen leaves
// the stack: it is unlinked at once (so the next lookup makes a fresh one),
// its onClose() slot runs if it has one, and it is deleted once the screen's
// view is gone.
//
// C++:  auto* c = ControllerRegistry::instance().put(new MainController);
//       auto* api = ControllerRegistry::instance().find<APIs>();   // or null
// QML:  Controllers.get("MainController")   // finds or makes and registers
//       Controllers.find("APIs")            // or null
// A class is made from QML by name when its .cpp registers a factory:
//       VELMORA_CONTROLLER_FACTORY(MainController)
// After registration the registry calls the controller's onInit() slot or
// Q_INVOKABLE if it has one.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class ControllerRegistry : public QObject {
  Q_OBJECT
 public:
  using Factory = std::function<QObject*()>;

  static ControllerRegistry& instance();
  // Process-wide factory table, filled by VELMORA_CONTROLLER_FACTORY.
  static bool addFactory(const QString& name, Factory factory);
  static bool hasFactory(const QString& name);

  // Who is on top of the navigation stack (0 when nothing is).
  void setScopeProvider(std::function<int()> provider) { _scopeProvider = std::move(provider); }
  int currentScope() const;

  template <class T>
  T* put(T* made, const QString& name = {}) {
    return static_cast<T*>(putObject(name.isEmpty() ? QString::fromLatin1(T::staticMetaObject.className()) : name,
                                     made, currentScope()));
  }
  template <class T>
  T* putPermanent(T* made, const QString& name = {}) {
    return static_cast<T*>(
        putObject(name.isEmpty() ? QString::fromLatin1(T::staticMetaObject.className()) : name, made, 0));
  }
  template <class T>
  T* find(const QString& name = {}) const {
    return qobject_cast<T*>(findObject(name.isEmpty() ? QString::fromLatin1(T::staticMetaObject.className()) : name));
  }

  // Registers `made` under `name` for `scope` unless one is registered; takes
  // ownership of `made` either way. Returns the registered instance.
  QObject* putObject(const QString& name, QObject* made, int scope);
  QObject* findObject(const QString& name) const;
  int scopeOf(const QString& name) const;

  Q_INVOKABLE QObject* find(const QString& name) const { return findObject(name); }
  // The registered instance, or a new one made by the class's factory and
  // registered for the current screen; null when there is no factory.
  Q_INVOKABLE QObject* get(const QString& name);
  Q_INVOKABLE bool isRegistered(const QString& name) const { return findObject(name) != nullptr; }
  // Drops one registration (used by tests and by sign-out flows).
  Q_INVOKABLE void remove(const QString& name);

  // Unlinks every controller of the scope now; deletes them when
  // releaseScope(scope) is called (or at once when `deferDelete` is false).
  void disposeScope(int scope, bool deferDelete);
  void releaseScope(int scope);
  // Disposes everything (end of the run, tests).
  void reset();

  QStringList names() const { return _entries.keys(); }

 signals:
  void registered(const QString& name);
  void disposed(const QString& name);

 private:
  struct Entry {
    QPointer<QObject> object;
    int scope = 0;
  };
  void _close(QObject* obj);

  QHash<QString, Entry> _entries;
  QHash<int, QList<QPointer<QObject>>> _retiring;
  std::function<int()> _scopeProvider;
};

#define VELMORA_CONTROLLER_FACTORY(Class)                                                           \
  namespace {                                                                                       \
  [[maybe_unused]] const bool velmoraFactory_##Class =                                              \
      ControllerRegistry::addFactory(QStringLiteral(#Class), []() -> QObject* { return new Class(); }); \
  }
