#pragma once
// The language shown ("en" or "zh"), kept under "lan". changeLocale switches
// every visible text at once: QML texts are qsTr("key") bindings, which the
// engine re-evaluates on localeChanged.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class LanguageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  Q_PROPERTY(QString appName READ appName NOTIFY localeChanged)

 public:
  explicit LanguageController(QObject* parent = nullptr);

  QString locale() const { return _locale; }
  // Ordered [{code, name}]: English, 简体中文.
  QVariantList languages() const;
  QString appName() const;

  Q_INVOKABLE void changeLocale(const QString& code);
  // The current language's text, or the key itself.
  Q_INVOKABLE QString translate(const QString& key) const;
  // Lookup with "@name" parameters (not a binding dependency; in bindings use
  // fill(qsTr(key), params)).
  Q_INVOKABLE QString tr(const QString& key, const QVariantMap& params = {}) const;
  Q_INVOKABLE QString fill(const QString& text, const QVariantMap& params) const;

 signals:
  void localeChanged();

 private:
  QString _locale;
};
