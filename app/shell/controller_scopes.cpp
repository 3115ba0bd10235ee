/*
 * Ends the lives of controllers that the header's templates register under their class's
 * meta-object. An entry is unlinked first, its stored onClose() runs next, and deleteLater() comes
 * last. Only disposeScope() can put off that last step, holding the objects in _retiring until
 * releaseScope() or reset().
 */
#include "app/shell/controller_scopes.h"

#include <utility>

#include "app/shell/navigator.h"

ControllerScopes& ControllerScopes::instance() {
  static ControllerScopes* scopes = new ControllerScopes();  // lives for the process
  return *scopes;
}

int ControllerScopes::currentScope() const { return Navigator::instance().currentScope(); }

void ControllerScopes::_close(const Entry& e) {
  // The object is null if something else deleted it, and close is null for a class without
  // onClose().
  if (e.object && e.close) e.close(e.object);
}

void ControllerScopes::_remove(Key key) {
  const auto it = _entries.find(key);
  if (it == _entries.end()) return;
  const Entry gone = *it;
  _entries.erase(it);
  _close(gone);
  if (gone.object) gone.object->deleteLater();
}

void ControllerScopes::disposeScope(int scope, bool deferDelete) {
  QList<Entry> gone;
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (it->scope == scope) {
      gone.append(*it);
      it = _entries.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& e : gone) _close(e);
  // Taken only after the onClose() calls, because one that retires another scope could rehash
  // _retiring and leave this pointer dangling.
  QList<QPointer<QObject>>* retiring = deferDelete ? &_retiring[scope] : nullptr;
  for (const auto& e : gone) {
    if (retiring) {
      retiring->append(e.object);
    } else if (e.object) {
      e.object->deleteLater();
    }
  }
}

void ControllerScopes::releaseScope(int scope) {
  const auto list = _retiring.take(scope);
  for (const auto& obj : list)
    if (obj) obj->deleteLater();
}

void ControllerScopes::reset() {
  const auto all = std::exchange(_entries, {});
  for (const auto& e : all) {
    _close(e);
    if (e.object) e.object->deleteLater();
  }
  const auto retiring = std::exchange(_retiring, {});
  for (const auto& list : retiring)
    for (const auto& obj : list)
      if (obj) obj->deleteLater();
}
