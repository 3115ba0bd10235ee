#pragma once
// The screen stack. Screens are QML files named after their screen
// ("MainScreen" -> qml/screens/MainScreen.qml). The app's own screens are
// the AppScreen enum, which is how QML and the controllers name them
// (Nav.push(AppScreen.Account)); the stack's entries and its signal keep the
// file names. The QML root mirrors every change in its StackView. Each entry
// has a scope number; the controllers registered while it is on top belong to
// it (ControllerScopes) and are disposed when it leaves the stack.

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace AppScreens {
Q_NAMESPACE
enum AppScreen {
  Splash,
  Main,
  SignIn,
  SignUp,
  ForgotPassword,
  Account,
  ProfileUpdate,
  NetworkTest,
  CustomerService,
};
Q_ENUM_NS(AppScreen)
}  // namespace AppScreens
using AppScreen = AppScreens::AppScreen;

// Its file's name: AppScreens::Account -> "AccountScreen".
QString screenName(AppScreen screen);

class Navigator : public QObject {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY stackChanged)
  Q_PROPERTY(QString currentScreen READ currentScreen NOTIFY stackChanged)
  Q_PROPERTY(int currentScope READ currentScope NOTIFY stackChanged)
  Q_PROPERTY(bool canPop READ canPop NOTIFY stackChanged)
  Q_PROPERTY(bool viewAttached READ viewAttached WRITE setViewAttached NOTIFY viewAttachedChanged)

 public:
  struct Entry {
    int scope = 0;
    QString screen;
    QVariantMap props;
  };

  static Navigator& instance();
  explicit Navigator(QObject* parent = nullptr);

  int depth() const { return static_cast<int>(_stack.size()); }
  QString currentScreen() const { return _stack.isEmpty() ? QString() : _stack.last().screen; }
  int currentScope() const { return _stack.isEmpty() ? 0 : _stack.last().scope; }
  bool canPop() const { return _stack.size() > 1; }
  QList<Entry> stack() const { return _stack; }
  QStringList screens() const;

  // With a view attached, disposed controllers live until the view reports
  // that the screen's item is gone (screenDestroyed), so bindings of a screen
  // that is animating out never see a deleted object.
  bool viewAttached() const { return _viewAttached; }
  void setViewAttached(bool attached);

  Q_INVOKABLE void push(AppScreens::AppScreen screen, const QVariantMap& props = {}) {
    push(screenName(screen), props);
  }
  // False (and nothing happens) when only one screen is left.
  Q_INVOKABLE bool pop();
  // Replaces the top screen.
  Q_INVOKABLE void replace(AppScreens::AppScreen screen, const QVariantMap& props = {}) {
    replace(screenName(screen), props);
  }
  // Drops every screen and shows one.
  Q_INVOKABLE void replaceAll(AppScreens::AppScreen screen, const QVariantMap& props = {}) {
    replaceAll(screenName(screen), props);
  }
  // By file name (tests stack screens of their own).
  void push(const QString& screen, const QVariantMap& props = {});
  void replace(const QString& screen, const QVariantMap& props = {});
  void replaceAll(const QString& screen, const QVariantMap& props = {});
  Q_INVOKABLE void screenDestroyed(int scope);
  // qml/screens/<screen>.qml inside the app, and whether it exists.
  Q_INVOKABLE QUrl screenUrl(const QString& screen) const;
  Q_INVOKABLE bool hasScreen(const QString& screen) const;

  // Tests: drop everything without notifying a view.
  void reset();

 signals:
  // op: "push", "pop", "replace" or "replaceAll".
  void navigated(const QString& op, const QString& screen, const QVariantMap& props, int scope);
  void stackChanged();
  void viewAttachedChanged();

 private:
  Entry _make(const QString& screen, const QVariantMap& props);
  void _dispose(const Entry& e);

  QList<Entry> _stack;
  int _nextScope = 1;
  bool _viewAttached = false;
};
