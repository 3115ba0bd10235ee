#pragma once
// The app's local key-value store: two boxes ("data" and "device"), each a
// JSON file in the store folder. Reads see the last write at once; the file is
// rewritten shortly after (QSaveFile, so a crash leaves the old or the new
// content). A damaged file reads as an empty box.
//
// Records are stored as the JSON text of their toJson() and read back through
// their fromJson(const QJsonObject&). The record accessors are templates so the
// store does not depend on the model classes:
//   Vpn v = Pref::vpn();            Pref::setVpn(v);
//   QList<Vpn> r = Pref::recentServers();
//   Pref::userModel() / settingsModel() likewise.

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

class Vpn;
class SecretStore;
class SettingsModel;
class UserModel;

// One named box: a map of text keys to text, boolean or integer values.
class PrefBox : public QObject {
  Q_OBJECT
 public:
  PrefBox(QString name, QString filePath, QObject* parent = nullptr);
  ~PrefBox() override;

  QString name() const { return _name; }
  QString filePath() const { return _filePath; }

  bool contains(const QString& key) const { return _values.contains(key); }
  QVariant value(const QString& key, const QVariant& absent = {}) const;
  QString text(const QString& key, const QString& absent = {}) const;
  bool flag(const QString& key, bool absent = false) const;
  qint64 integer(const QString& key, qint64 absent = 0) const;
  QStringList keys() const { return _values.keys(); }

  // Writes are visible at once; the file is written on the next turn of the
  // event loop (or by flush()).
  void put(const QString& key, const QVariant& value);
  void remove(const QString& key);
  void clear();

  // Writes pending changes now. False when the file could not be written.
  bool flush();
  bool hasPendingWrite() const { return _dirty; }

  // Calls `onChange(key)` after every write or removal of one of `keys`;
  // the subscription ends with `context`.
  QMetaObject::Connection watch(const QStringList& keys, QObject* context,
                                std::function<void(const QString&)> onChange);

 signals:
  void changed(const QString& key);
  void writeFailed(const QString& path);

 private:
  void _load();
  void _scheduleWrite();

  QString _name;
  QString _filePath;
  QMap<QString, QVariant> _values;
  bool _dirty = false;
  bool _writeQueued = false;
};

// Change notification of the box "data" that survives reopening the store;
// QML reads and watches keys through it ("Store").
class PrefNotifier : public QObject {
  Q_OBJECT
 public:
  static PrefNotifier& instance();
  Q_INVOKABLE QString text(const QString& key, const QString& absent = {}) const;
  Q_INVOKABLE bool flag(const QString& key, bool absent = false) const;
  Q_INVOKABLE double integer(const QString& key, double absent = 0) const;
  Q_INVOKABLE bool contains(const QString& key) const;
  Q_INVOKABLE bool isLoggedIn() const;
  Q_INVOKABLE bool isIntro() const;
  Q_INVOKABLE void setIsIntro();

 signals:
  // After every write or removal of `key` in "data".
  void changed(const QString& key);
};

class Pref {
 public:
  // Store folder: the given one, else $VELMORA_STORE_DIR, else the user's
  // documents folder. Opens "data" into _box. False when the folder cannot be
  // created; the app then runs on an in-memory box that is never written.
  static bool initializeStore(const QString& folder = {});
  static bool isOpen();
  static QString storeFolder();
  // Closes both boxes after writing them (tests reopen to check persistence).
  static void closeStore();
  static bool flush();

  static PrefBox* box();        // "data"
  static PrefBox* deviceBox();  // "device", opened on first use

  // Keys of "data".
  static inline const QString kLan = QStringLiteral("lan");
  static inline const QString kIsDarkMode = QStringLiteral("isDarkMode");
  static inline const QString kVpnMode = QStringLiteral("vpnMode");
  static inline const QString kToken = QStringLiteral("token");
  static inline const QString kUserData = QStringLiteral("userData");
  static inline const QString kSettingsModel = QStringLiteral("settingsModel");
  static inline const QString kVpn = QStringLiteral("vpn");
  static inline const QString kRecentServers = QStringLiteral("recentServers");
  static inline const QString kPsiphonConfigJson = QStringLiteral("psiphonConfigJson");
  static inline const QString kPsiphonRegion = QStringLiteral("psiphonRegion");
  static inline const QString kTotalConnectionTime = QStringLiteral("totalConnectionTime");
  static inline const QString kTotalDataUsage = QStringLiteral("totalDataUsage");
  static inline const QString kIsIntro = QStringLiteral("isIntro");
  static inline const QString kIsVpnConnected = QStringLiteral("isVpnConnected");
  static inline const QString kSkippedUpdate = QStringLiteral("skippedUpdate");
  static inline const QString kPopupShown = QStringLiteral("popupShown");
  static inline const QString kRecommendAppsJson = QStringLiteral("recommendAppsJson");
  // Key of "device".
  static inline const QString kInstallId = QStringLiteral("installId");

  static QString lan();
  static void setLan(const QString& code);
  static bool isDarkMode();
  static void setIsDarkMode(bool dark);
  static QString vpnMode();  // "international" or "china"
  static void setVpnMode(const QString& mode);
  // The session token: kept in the system's secret store (moved there from
  // the file at start), in the file only while no secret store answers, or
  // when $VELMORA_SECRET_STORE is "file" (tests, development stores).
  static QString token();
  static void setToken(const QString& token);
  static bool secretStoreEnabled();
  // The secret store in use, null when the token lives in the file.
  static SecretStore* secretStore();

  // Records, as JSON objects ("{}" when absent or undecodable).
  static QJsonObject userData();
  static void setUserData(const QJsonObject& user);
  static QJsonObject settingsData();
  static void setSettingsData(const QJsonObject& settings);
  static QJsonObject vpnData();
  static void setVpnData(const QJsonObject& server);
  static QJsonArray recentServersData();  // [] when absent or not an array
  static void setRecentServersData(const QJsonArray& servers);

  template <class U = UserModel>
  static U userModel() {
    return U::fromJson(userData());
  }
  template <class U>
  static void setUserModel(const U& user) {
    setUserData(user.toJson());
  }
  template <class S = SettingsModel>
  static S settingsModel() {
    return S::fromJson(settingsData());
  }
  template <class S>
  static void setSettingsModel(const S& settings) {
    setSettingsData(settings.toJson());
  }
  template <class V = Vpn>
  static V vpn() {
    return V::fromJson(vpnData());
  }
  template <class V>
  static void setVpn(const V& server) {
    setVpnData(server.toJson());
  }
  template <class V = Vpn>
  static QList<V> recentServers() {
    QList<V> out;
    for (const auto& v : recentServersData()) out.append(V::fromJson(v.toObject()));
    return out;
  }
  template <class V>
  static void setRecentServers(const QList<V>& servers) {
    QJsonArray a;
    for (const auto& s : servers) a.append(s.toJson());
    setRecentServersData(a);
  }

  // True exactly when the stored user has an "email" that is not null.
  static bool isLoggedIn();

  static QString psiphonConfigJson();
  static void setPsiphonConfigJson(const QString& body);
  static QString psiphonRegion();
  static void setPsiphonRegion(const QString& code);
  static qint64 totalConnectionTime();
  static void setTotalConnectionTime(qint64 seconds);
  static qint64 totalDataUsage();
  static void setTotalDataUsage(qint64 bytes);
  static bool isVpnConnected();
  static void setIsVpnConnected(bool connected);
  static bool isIntro();
  static void setIsIntro(bool ignored = true);  // only ever stores true
  static std::optional<QString> skippedUpdate();
  static void setSkippedUpdate(const QString& value);
  static QMap<QString, QString> popupShown();
  static void setPopupShown(const QMap<QString, QString>& shown);
  static std::optional<QString> recommendAppsJson();
  static void setRecommendAppsJson(const QString& body);

  // Sign-out, the one place that forgets the account: empties "data" except
  // "lan", "isDarkMode" and "vpnMode", and removes the token from the secret
  // store.
  static void clearAuthData();

  static QString installId();  // empty when none stored yet
  static void setInstallId(const QString& id);

  static QMetaObject::Connection watch(const QStringList& keys, QObject* context,
                                       std::function<void(const QString&)> onChange) {
    return box()->watch(keys, context, std::move(onChange));
  }

 private:
  static QJsonObject _object(const QString& key);
  static void _loadToken();
};
