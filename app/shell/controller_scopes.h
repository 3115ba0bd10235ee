#pragma once
// The app's controllers, one instance per class, keyed by the class:
//
//   scopes.addFactory<HomeController>([] { return new HomeController(...); }, Lifetime::Run);
//   auto* home = scopes.get<HomeController>();  // finds or makes
//   auto* api  = scopes.find<APIs>();           // or null
//
// The composition root (app/app_root.cpp) adds the factories, each handing
// its controller the collaborators it uses, and the navigator ends scopes;
// controllers never look each other up here.
//
// The first registration of a class wins; a later one gets the existing
// instance back and its own object is deleted. A controller has one of two
// lifetimes:
//  - Screen: it belongs to the screen that was on top of the navigation stack
//    when it was registered and is disposed when that screen leaves the stack:
//    it is unlinked at once (so the next get() makes a fresh one), its
//    onClose() runs if the class has one, and it is deleted once the screen's
//    view is gone. With an empty stack it lives for the run.
//  - Run: it lives for the whole run, whatever happens to the stack
//    (putPermanent, or a factory added with Lifetime::Run).
// After registration the controller's onInit() runs if the class has one.

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <type_traits>

class ControllerScopes {
 public:
  enum class Lifetime { Screen, Run };
  template <class T>
  using Factory = std::function<T*()>;

  static ControllerScopes& instance();

  // Replaces the class's factory; factories stay for the process (reset()
  // keeps them).
  template <class T>
  void addFactory(Factory<T> make, Lifetime lifetime = Lifetime::Screen) {
    _factories.insert(&T::staticMetaObject, [this, make = std::move(make), lifetime] {
      return static_cast<QObject*>(_put(make(), lifetime == Lifetime::Run ? 0 : currentScope()));
    });
  }

  // Who is on top of the navigation stack (0 when nothing is).
  int currentScope() const;

  template <class T>
  T* put(T* made) {
    return _put(made, currentScope());
  }
  template <class T>
  T* putPermanent(T* made) {
    return _put(made, 0);
  }
  template <class T>
  T* find() const {
    const auto it = _entries.constFind(&T::staticMetaObject);
    return it == _entries.cend() ? nullptr : qobject_cast<T*>(it->object.data());
  }
  // The registered instance, or one made by the class's factory (with the
  // factory's lifetime) or, without a factory, by `new T` for the current screen.
  template <class T>
  T* get() {
    if (T* existing = find<T>()) return existing;
    if (const auto f = _factories.constFind(&T::staticMetaObject); f != _factories.cend()) {
      const auto make = *f;  // the factory may add others
      return qobject_cast<T*>(make());
    }
    if constexpr (std::is_default_constructible_v<T>) {
      return put(new T());
    } else {
      return nullptr;
    }
  }
  // Drops one registration (tests, the screenshots).
  template <class T>
  void remove() {
    _remove(&T::staticMetaObject);
  }
  // The scope a registered controller belongs to (0: the run), -1 if none is.
  template <class T>
  int scopeOf() const {
    const auto it = _entries.constFind(&T::staticMetaObject);
    return it == _entries.cend() ? -1 : it->scope;
  }

  // Unlinks every controller of the scope now; deletes them when
  // releaseScope(scope) is called (or at once when `deferDelete` is false).
  void disposeScope(int scope, bool deferDelete);
  void releaseScope(int scope);
  // Disposes everything (end of the run, tests).
  void reset();

 private:
  using Close = void (*)(QObject*);
  struct Entry {
    QPointer<QObject> object;
    int scope = 0;
    Close close = nullptr;  // the class's onClose(), if it has one
  };
  using Key = const QMetaObject*;

  ControllerScopes() = default;

  // Registers `made` for `scope` unless one of its class is registered;
  // takes ownership of `made` either way. Returns the registered instance.
  template <class T>
  T* _put(T* made, int scope) {
    static_assert(std::is_base_of_v<QObject, T>);
    if (T* existing = find<T>()) {
      if (made && made != existing) delete made;
      return existing;
    }
    if (!made) return nullptr;
    Close close = nullptr;
    if constexpr (requires(T & t) { t.onClose(); }) {
      close = [](QObject* obj) { static_cast<T*>(obj)->onClose(); };
    }
    _entries.insert(&T::staticMetaObject, Entry{made, scope, close});
    if constexpr (requires(T & t) { t.onInit(); }) made->onInit();
    return made;
  }
  void _remove(Key key);
  static void _close(const Entry& e);

  QHash<Key, Entry> _entries;
  QHash<Key, std::function<QObject*()>> _factories;
  QHash<int, QList<QPointer<QObject>>> _retiring;
};
