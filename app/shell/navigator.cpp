/*
 * Holds the stack of screens and ties the lifetime of their controllers to it. A change edits the
 * stack first, then gives up the scopes that left it, and only then emits stackChanged followed by
 * navigated, so a listener already reads the new top. An attached view answers through
 * screenDestroyed, which releases the scope whose item is gone.
 */
#include "app/shell/navigator.h"

#include <QMetaEnum>

#include "app/shell/controller_scopes.h"
#include "app/shell/qml_paths.h"

Navigator& Navigator::instance() {
  static Navigator* n = new Navigator();
  return *n;
}

Navigator::Navigator(QObject* parent) : QObject(parent) {}

QStringList Navigator::screens() const {
  QStringList out;
  for (const auto& e : _stack) out << e.screen;
  return out;
}

void Navigator::setViewAttached(bool attached) {
  if (_viewAttached == attached) return;
  _viewAttached = attached;
  emit viewAttachedChanged();
}

Navigator::Entry Navigator::_make(const QString& screen, const QVariantMap& props) {
  // Scope numbers count up from 1 and are not reused, so a late screenDestroyed(3) cannot hit a
  // newer entry, and 0 stays free to mean an empty stack.
  return Entry{_nextScope++, screen, props};
}

void Navigator::_dispose(const Entry& e) {
  ControllerScopes::instance().disposeScope(e.scope, _viewAttached);
}

// AppScreens::Main gives "Main" + "Screen" = "MainScreen". A value outside the enum has a null key
// and gives plain "Screen".
QString screenName(AppScreen screen) {
  const char* key = QMetaEnum::fromType<AppScreen>().valueToKey(screen);
  return QString::fromLatin1(key ? key : "") + QStringLiteral("Screen");
}

void Navigator::push(const QString& screen, const QVariantMap& props) {
  const Entry e = _make(screen, props);
  _stack.append(e);
  emit stackChanged();
  emit navigated(QStringLiteral("push"), screen, props, e.scope);
}

bool Navigator::pop() {
  if (_stack.size() <= 1) return false;
  const Entry gone = _stack.takeLast();
  _dispose(gone);
  emit stackChanged();
  emit navigated(QStringLiteral("pop"), currentScreen(), {}, currentScope());
  return true;
}

void Navigator::replace(const QString& screen, const QVariantMap& props) {
  if (_stack.isEmpty()) return push(screen, props);
  const Entry gone = _stack.takeLast();
  _dispose(gone);
  const Entry e = _make(screen, props);
  _stack.append(e);
  emit stackChanged();
  emit navigated(QStringLiteral("replace"), screen, props, e.scope);
}

void Navigator::replaceAll(const QString& screen, const QVariantMap& props) {
  const QList<Entry> gone = _stack;
  _stack.clear();
  // Top screen first, the reverse of the order they were pushed.
  for (auto it = gone.crbegin(); it != gone.crend(); ++it) _dispose(*it);
  const Entry e = _make(screen, props);
  _stack.append(e);
  emit stackChanged();
  emit navigated(QStringLiteral("replaceAll"), screen, props, e.scope);
}

void Navigator::screenDestroyed(int scope) { ControllerScopes::instance().releaseScope(scope); }

void Navigator::reset() {
  const QList<Entry> gone = _stack;
  _stack.clear();
  // False because navigated is not emitted here: no view learns that these screens left, so none
  // would report them back.
  for (const auto& e : gone) ControllerScopes::instance().disposeScope(e.scope, false);
  emit stackChanged();
}

QUrl Navigator::screenUrl(const QString& screen) const { return qml_paths::screenUrl(screen); }
bool Navigator::hasScreen(const QString& screen) const { return qml_paths::hasScreen(screen); }
