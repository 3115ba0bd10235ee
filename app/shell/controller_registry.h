#pragma once
// One instance per controller class, reached by type:
//
//   auto* home = ControllerRegistry::instance().get<HomeController>();  // finds or makes
//   auto* api  = ControllerRegistry::instance().find<APIs>();           // or null
//   ControllerRegistry::instance().put(new MainController);             // first one wins
//
// The first registration of a class wins; a later one gets the existing
// instance back and its own object is deleted. A controller has one of two
// lifetimes:
//  - Screen: it belongs to the screen that was on top of the navigation stack
//    when it was registered and is disposed when that screen leaves the stack:
//    it is unlinked at once (so the next lookup makes a fresh one), its
//    onClose() slot runs if it has one, and it is deleted once the screen's
//    view is gone. With an empty stack it lives for the run.
//  - Run: it lives for the whole run, whatever happens to the stack
//    (putPermanent, or a factory added with Lifetime::Run).
// After registration the registry calls the controller's onInit() slot or
// Q_INVOKABLE if it has one.
//
// A class is made by get() through the factory the composition root
// (app/app_root.cpp) adds for it, which hands the new controller its
// dependencies; QML asks the root's typed AppControllers, which calls get().

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <type_traits>

class ControllerRegistry : public QObject {
  Q_OBJECT
 public:
  using Factory = std::function<QObject*()>;
  enum class Lifetime { Screen, Run };

  static ControllerRegistry& instance();
  // Process-wide factory table, filled by the composition root.
  static bool addFactory(const QString& name, Factory factory,
                         Lifetime lifetime = Lifetime::Screen);
  static bool hasFactory(const QString& name);

  // Who is on top of the navigation stack (0 when nothing is).
  void setScopeProvider(std::function<int()> provider) { _scopeProvider = std::move(provider); }
  int currentScope() const;

  template <class T>
  T* put(T* made) {
    return static_cast<T*>(_put(_nameOf<T>(), made, currentScope()));
  }
  template <class T>
  T* putPermanent(T* made) {
    return static_cast<T*>(_put(_nameOf<T>(), made, 0));
  }
  template <class T>
  T* find() const {
    return qobject_cast<T*>(_find(_nameOf<T>()));
  }
  // The registered instance, or one made by the class's factory (with the
  // factory's lifetime) or, without a factory, by `new T` for the current screen.
  template <class T>
  T* get() {
    if (T* existing = find<T>()) return existing;
    if (hasFactory(_nameOf<T>())) return qobject_cast<T*>(get(_nameOf<T>()));
    if constexpr (std::is_default_constructible_v<T>) {
      return put(new T());
    } else {
      return nullptr;
    }
  }
  template <class T>
  void remove() {
    remove(_nameOf<T>());
  }
  template <class T>
  int scopeOf() const {
    return _scopeOf(_nameOf<T>());
  }

  Q_INVOKABLE QObject* find(const QString& name) const { return _find(name); }
  // The registered instance, or a new one made by the class's factory and
  // registered with the factory's lifetime; null when there is no factory.
  Q_INVOKABLE QObject* get(const QString& name);
  Q_INVOKABLE bool isRegistered(const QString& name) const { return _find(name) != nullptr; }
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
  template <class T>
  static QString _nameOf() {
    return QString::fromLatin1(T::staticMetaObject.className());
  }
  // Registers `made` under `name` for `scope` unless one is registered; takes
  // ownership of `made` either way. Returns the registered instance.
  QObject* _put(const QString& name, QObject* made, int scope);
  QObject* _find(const QString& name) const;
  int _scopeOf(const QString& name) const;
  void _close(QObject* obj);

  QHash<QString, Entry> _entries;
  QHash<int, QList<QPointer<QObject>>> _retiring;
  std::function<int()> _scopeProvider;
};
