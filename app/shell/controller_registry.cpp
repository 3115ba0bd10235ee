/*
 * Keeps one QObject per name together with the scope it was registered for, and makes absent ones
 * from a factory table shared by the process. New objects pass through _put(), which stores the
 * entry before it tells listeners and runs onInit(). On the way out the entry is unlinked before
 * onClose() runs, and deletion is left to deleteLater(). disposeScope() can instead park the
 * objects in _retiring until releaseScope() is called for the same scope.
 */
#include "app/shell/controller_registry.h"

#include <QDebug>
#include <QMetaMethod>

#include "app/shell/navigator.h"

namespace {
struct FactoryEntry {
  ControllerRegistry::Factory make;
  ControllerRegistry::Lifetime lifetime;
};

QHash<QString, FactoryEntry>& factories() {
  // Built on the first call, so factories can be added even while other static objects are being
  // initialised.
  static QHash<QString, FactoryEntry> f;
  return f;
}

bool invokeIfPresent(QObject* obj, const char* method) {
  const QMetaObject* mo = obj->metaObject();
  // Looking the method up first makes a controller without the hook a normal case, with no failed
  // invokeMethod() call. Only methods known to the meta-object are found.
  if (mo->indexOfMethod(QMetaObject::normalizedSignature(QByteArray(method) + "()").constData()) <
      0)
    return false;
  return QMetaObject::invokeMethod(obj, method, Qt::DirectConnection);
}
}  // namespace

ControllerRegistry& ControllerRegistry::instance() {
  static ControllerRegistry* r = new ControllerRegistry();  // lives for the process
  return *r;
}

bool ControllerRegistry::addFactory(const QString& name, Factory factory, Lifetime lifetime) {
  // A second factory under the same name replaces the first; a controller already made stays
  // registered.
  factories().insert(name, FactoryEntry{std::move(factory), lifetime});
  return true;
}

int ControllerRegistry::currentScope() const {
  return _scopeProvider ? _scopeProvider() : Navigator::instance().currentScope();
}

bool ControllerRegistry::hasFactory(const QString& name) { return factories().contains(name); }

QObject* ControllerRegistry::_put(const QString& name, QObject* made, int scope) {
  if (QObject* existing = _find(name)) {
    if (made && made != existing) delete made;
    return existing;
  }
  if (!made) return nullptr;
  // The entry goes in before the signal and onInit(), so code they run that looks up this name
  // gets this object and does not make another. It also overwrites an entry whose object was
  // deleted elsewhere.
  _entries.insert(name, Entry{made, scope});
  emit registered(name);
  invokeIfPresent(made, "onInit");
  return made;
}

QObject* ControllerRegistry::_find(const QString& name) const {
  // Null covers both an unknown name and an entry whose object has been destroyed, since the
  // QPointer clears itself.
  const auto it = _entries.constFind(name);
  return it == _entries.cend() ? nullptr : it->object.data();
}

int ControllerRegistry::_scopeOf(const QString& name) const {
  const auto it = _entries.constFind(name);
  return it == _entries.cend() ? -1 : it->scope;
}

QObject* ControllerRegistry::get(const QString& name) {
  if (QObject* existing = _find(name)) return existing;
  const auto f = factories().constFind(name);
  if (f == factories().cend()) {
    qWarning().noquote() << "registry: no controller named" << name;
    return nullptr;
  }
  return _put(name, f->make(), f->lifetime == Lifetime::Run ? 0 : currentScope());
}

void ControllerRegistry::_close(QObject* obj) {
  if (obj) invokeIfPresent(obj, "onClose");
}

void ControllerRegistry::remove(const QString& name) {
  const auto it = _entries.find(name);
  if (it == _entries.end()) return;
  // Copied because the erase destroys the entry. As a QPointer it also turns null if onClose() or
  // a disposed() listener deletes the object, which the last check relies on.
  QPointer<QObject> obj = it->object;
  _entries.erase(it);
  _close(obj);
  emit disposed(name);
  if (obj) obj->deleteLater();
}

void ControllerRegistry::disposeScope(int scope, bool deferDelete) {
  QList<QPointer<QObject>> gone;
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (it->scope == scope) {
      gone.append(it->object);
      const QString name = it.key();
      it = _entries.erase(it);
      emit disposed(name);
    } else {
      ++it;
    }
  }
  // Runs once the whole scope is unlinked, so an onClose() that looks up a sibling from the same
  // scope cannot get one that is on its way out.
  for (const auto& obj : gone) _close(obj);
  if (deferDelete) {
    // Appends, so disposing the same scope twice before its release keeps both batches.
    _retiring[scope].append(gone);
  } else {
    for (const auto& obj : gone)
      if (obj) obj->deleteLater();
  }
}

void ControllerRegistry::releaseScope(int scope) {
  // take() empties the slot, so a repeated release, or one for an unknown scope, does nothing.
  const auto list = _retiring.take(scope);
  for (const auto& obj : list)
    if (obj) obj->deleteLater();
}

void ControllerRegistry::reset() {
  // Works on a copy with the table already cleared, so a controller registered by one of the hooks
  // lands in the new table and outlives the reset.
  const auto all = _entries;
  _entries.clear();
  for (auto it = all.cbegin(); it != all.cend(); ++it) {
    _close(it->object);
    emit disposed(it.key());
    if (it->object) it->object->deleteLater();
  }
  const auto retiring = _retiring;
  _retiring.clear();
  for (const auto& list : retiring)
    for (const auto& obj : list)
      if (obj) obj->deleteLater();
}
