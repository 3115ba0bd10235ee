/*
 * Keeps the app's settings in two small JSON boxes and the session token in the system's secret
 * store. Pref's getters and setters go through box(), which opens the store on first use; a
 * PrefBox answers from memory, announces each change and writes its file a little later from the
 * event loop. The "data" box holds settings and account data and is mostly emptied at sign-out,
 * while the "device" box is left alone. The token is served from a copy in memory, and goes into
 * the "data" file only when the secret store is switched off or does not answer. Reopening the
 * store replaces the boxes, so pointers to them must not be kept.
 */
#include "app/store/pref.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <cmath>
#include <memory>

#include "app/store/secret_store.h"

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The one state shared by the Pref functions. A null data box means that the store is closed; the
// device box is made on first use.
struct Store {
  QString folder;
  bool persistent = false;
  std::unique_ptr<PrefBox> data;
  std::unique_ptr<PrefBox> device;
  // The session token lives in the system's secret store, copied here for
  // synchronous reads; in the "data" file only while no secret store answers.
  QString token;
  // Null while the store is closed or the token is meant to live in the file.
  std::unique_ptr<SecretStore> secrets;
  // Set by the first failure and cleared only by _loadToken(), so until the store is reopened new
  // tokens go straight to the file.
  bool secretsUnavailable = false;
  bool unavailableLogged = false;
};

Store& store() {
  static Store s;
  return s;
}

// An empty path makes a box that lives in memory only. The folder and the persistent flag must be
// set before this is called.
QString boxPath(const QString& name) {
  if (!store().persistent) return {};
  // Named after the box, with a suffix of our own so that a generic "data"
  // file the user keeps in the same folder is never touched.
  return QDir(store().folder).filePath(name + QStringLiteral(".velmora.json"));
}

}  // namespace

// ---- PrefBox -------------------------------------------------------------

PrefBox::PrefBox(QString name, QString filePath, QObject* parent)
    : QObject(parent), _name(std::move(name)), _filePath(std::move(filePath)) {
  _load();
}

// The queued write is dropped together with the object, so unsaved changes have to be written
// here.
PrefBox::~PrefBox() {
  if (_dirty) flush();
}

// Runs from the constructor, before anyone can be connected, so loading emits no changed signal. A
// missing file simply leaves the box empty.
void PrefBox::_load() {
  if (_filePath.isEmpty()) return;
  QFile f(_filePath);
  if (!f.exists()) return;
  // Files of older versions were readable by every user of the machine.
  constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                              QFileDevice::ReadOther | QFileDevice::WriteOther;
  if ((f.permissions() & others) != 0) {
    f.setPermissions(kOwnerOnly);
  }
  if (!f.open(QIODevice::ReadOnly)) {
    qWarning().noquote() << "pref: cannot read" << _filePath << f.errorString();
    return;
  }
  const QByteArray bytes = f.readAll();
  f.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    // Keep the damaged file for diagnosis; the box starts empty.
    qWarning().noquote() << "pref: damaged box" << _filePath
                         << "read as empty:" << err.errorString();
    const QString aside = _filePath + QStringLiteral(".damaged");
    // rename() does not overwrite, so an earlier copy has to go first; only the latest damaged
    // file is kept.
    QFile::remove(aside);
    QFile::rename(_filePath, aside);
    return;
  }
  const QJsonObject obj = doc.object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const QJsonValue v = it.value();
    if (v.isString()) {
      _values.insert(it.key(), v.toString());
    } else if (v.isBool()) {
      _values.insert(it.key(), v.toBool());
    } else if (v.isDouble() && std::abs(v.toDouble()) < 9.2e18) {
      // Numbers are kept as qint64, the one type integer() accepts; a fraction is cut off, so 3.7
      // becomes 3. The limit above lies just under the qint64 maximum of about 9.22e18, because
      // casting a double outside the range is undefined.
      _values.insert(it.key(), static_cast<qint64>(v.toDouble()));
    }
    // Anything else (a number past qint64 too) cannot have been written by us: ignored.
  }
}

QVariant PrefBox::value(const QString& key, const QVariant& absent) const {
  return _values.value(key, absent);
}

// A value of another type counts as missing and is not converted: a stored 5 read as text gives
// `absent`. flag() and integer() follow the same rule.
QString PrefBox::text(const QString& key, const QString& absent) const {
  const auto it = _values.constFind(key);
  if (it == _values.cend() || it->typeId() != QMetaType::QString) return absent;
  return it->toString();
}

bool PrefBox::flag(const QString& key, bool absent) const {
  const auto it = _values.constFind(key);
  if (it == _values.cend() || it->typeId() != QMetaType::Bool) return absent;
  return it->toBool();
}

qint64 PrefBox::integer(const QString& key, qint64 absent) const {
  const auto it = _values.constFind(key);
  if (it == _values.cend() || it->typeId() != QMetaType::LongLong) return absent;
  return it->toLongLong();
}

// Brings a value down to the three types the file can give back: bool, qint64 and text. An int 7
// is stored as qint64 7, a double 1.5 as the text "1.5". Storing an equal value still schedules a
// write and emits changed.
void PrefBox::put(const QString& key, const QVariant& value) {
  QVariant stored;
  switch (value.typeId()) {
    case QMetaType::Bool: stored = value.toBool(); break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: stored = value.toLongLong(); break;
    default: stored = value.toString();
  }
  // Stored before the signal goes out, so a listener that reads the key gets the new value.
  _values.insert(key, stored);
  _scheduleWrite();
  emit changed(key);
}

void PrefBox::remove(const QString& key) {
  // An absent key causes neither a write nor a signal.
  if (!_values.remove(key)) return;
  _scheduleWrite();
  emit changed(key);
}

void PrefBox::clear() {
  // The names are copied first because they are needed for the signals after the values are gone;
  // the box is already empty when the first listener runs.
  const QStringList gone = _values.keys();
  _values.clear();
  _scheduleWrite();
  for (const auto& k : gone) emit changed(k);
}

// Gathers changes into one write: three put() calls in a row queue one timer, and the file is
// written once when control returns to the event loop. A box without a file only marks itself
// dirty.
void PrefBox::_scheduleWrite() {
  _dirty = true;
  if (_filePath.isEmpty() || _writeQueued) return;
  _writeQueued = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before writing, so that a change made from now on can queue the next write.
    _writeQueued = false;
    // An explicit flush() may have saved everything in the meantime.
    if (_dirty) flush();
  });
}

// Writes the whole box at once. False means that nothing reached the disk, which includes a box
// without a file. After a failed write the box stays dirty, so the next change or the destructor
// tries again.
bool PrefBox::flush() {
  if (_filePath.isEmpty()) {
    _dirty = false;
    return false;
  }
  QJsonObject obj;
  for (auto it = _values.cbegin(); it != _values.cend(); ++it) {
    obj.insert(it.key(), QJsonValue::fromVariant(it.value()));
  }
  // QSaveFile writes beside the target and swaps it in on commit(), so a failure halfway leaves
  // the previous file intact.
  QSaveFile f(_filePath);
  // Only this user may read the box (the account record sits in it).
  if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(kOwnerOnly) ||
      f.write(QJsonDocument(obj).toJson(QJsonDocument::Compact)) < 0 || !f.commit()) {
    qWarning().noquote() << "pref: cannot write" << _filePath << f.errorString();
    emit writeFailed(_filePath);
    return false;
  }
  _dirty = false;
  return true;
}

// The connection ends with the context object or with this box, whichever goes first. Without a
// context it lasts as long as the box, so the callback must not capture anything that dies
// earlier. After the store is reopened, watchers have to be attached to the new box.
QMetaObject::Connection PrefBox::watch(const QStringList& keys, QObject* context,
                                       std::function<void(const QString&)> onChange) {
  const QSet<QString> wanted(keys.begin(), keys.end());
  return connect(this, &PrefBox::changed, context ? context : this,
                 [wanted, onChange = std::move(onChange)](const QString& key) {
                   if (wanted.contains(key)) onChange(key);
                 });
}

// ---- PrefNotifier ----------------------------------------------------------

PrefNotifier& PrefNotifier::instance() {
  static PrefNotifier* n = new PrefNotifier();
  return *n;
}

// The box is looked up at each call and not kept, so the notifier goes on working when the store
// is reopened.
QString PrefNotifier::text(const QString& key, const QString& absent) const {
  return Pref::box()->text(key, absent);
}
bool PrefNotifier::flag(const QString& key, bool absent) const {
  return Pref::box()->flag(key, absent);
}
// QML numbers are doubles, which hold whole numbers exactly up to 2^53.
double PrefNotifier::integer(const QString& key, double absent) const {
  return static_cast<double>(Pref::box()->integer(key, static_cast<qint64>(absent)));
}
bool PrefNotifier::contains(const QString& key) const { return Pref::box()->contains(key); }
bool PrefNotifier::isLoggedIn() const { return Pref::isLoggedIn(); }
bool PrefNotifier::isIntro() const { return Pref::isIntro(); }
void PrefNotifier::setIsIntro() { Pref::setIsIntro(); }

// ---- Pref ------------------------------------------------------------------

bool Pref::initializeStore(const QString& folder) {
  Store& s = store();
  // Closing the old boxes writes their unsaved changes; it has to happen before the new ones load,
  // since the folder may be the same.
  s.data.reset();
  s.device.reset();
  QString dir = folder;
  // The folder is the argument if given, else this variable, else the user's documents folder.
  if (dir.isEmpty()) dir = qEnvironmentVariable("VELMORA_STORE_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  s.folder = dir;
  // Has to be asked before mkpath(), after which the folder exists either way.
  const bool existed = !dir.isEmpty() && QFileInfo(dir).isDir();
  s.persistent = !dir.isEmpty() && QDir().mkpath(dir);
  // A folder made for the store is this user's alone; an existing one (the
  // documents folder) is left as the user keeps it.
  if (s.persistent && !existed) QFile::setPermissions(dir, kOwnerOnly | QFileDevice::ExeOwner);
  if (!s.persistent) {
    qWarning().noquote() << "pref: store folder" << dir
                         << "unavailable; settings last for this run only";
  }
  s.data = std::make_unique<PrefBox>(QStringLiteral("data"), boxPath(QStringLiteral("data")));
  // Each new box needs its own connection; the previous one went away with the old box.
  QObject::connect(s.data.get(), &PrefBox::changed, &PrefNotifier::instance(),
                   &PrefNotifier::changed);
  // Last, because it reads the data box made above.
  _loadToken();
  return s.persistent;
}

namespace {

const QString kSecretService = QStringLiteral("VelmoraVPN");

// The state is noted at each failure, the warning given once per run.
void noteSecretsUnavailable() {
  Store& s = store();
  s.secretsUnavailable = true;
  if (s.unavailableLogged) return;
  s.unavailableLogged = true;
  qWarning().noquote() << "pref: no secret store answers; the session token is kept in"
                       << (s.data ? s.data->filePath() : QString())
                       << "(readable by this user only)";
}

// The token's answer from the secret store came back: on success the copy in
// the file goes; otherwise the file keeps the token (if it is still current).
void afterSecretWrite(const QString& token, SecretStore::Result r) {
  Store& s = store();
  // The store may have been closed before the answer came.
  if (!s.data) return;
  if (r == SecretStore::Result::Ok) {
    if (s.data->contains(Pref::kToken)) {
      s.data->remove(Pref::kToken);
      // Written at once, so the readable copy does not stay on disk until the queued write.
      s.data->flush();
    }
  } else {
    noteSecretsUnavailable();
    // An answer about an older token must not overwrite a newer one: if "A" fails after "B" was
    // set, "A" is dropped.
    if (s.token == token) s.data->put(Pref::kToken, token);
  }
}

}  // namespace

// Setting the variable to exactly "file" keeps the token in the data box; any other value, or
// none, leaves the choice to what the platform supports.
bool Pref::secretStoreEnabled() {
  return qEnvironmentVariable("VELMORA_SECRET_STORE") != QLatin1String("file") &&
         SecretStore::supported();
}

SecretStore* Pref::secretStore() { return store().secrets.get(); }

// Needs an open data box. A token found in the file wins over the one in the secret store and is
// moved there, but it can be used at once from memory. If the secret store is not enabled,
// `secrets` stays null, and setToken() takes that as the sign to use the file.
void Pref::_loadToken() {
  Store& s = store();
  s.secrets.reset();
  s.secretsUnavailable = false;
  s.token = s.data->text(kToken);
  const bool inFile = s.data->contains(kToken);
  if (!secretStoreEnabled()) return;
  s.secrets = std::make_unique<SecretStore>(kSecretService);
  if (inFile) {
    // Written by an older version, or kept there while no secret store
    // answered: move it now.
    const QString token = s.token;
    // The token is captured by value so that the answer can be compared with the one current by
    // then.
    s.secrets->write(kToken, token, [token](SecretStore::Result r) { afterSecretWrite(token, r); });
    return;
  }
  QString value;
  switch (s.secrets->read(kToken, &value)) {
    case SecretStore::Result::Ok: s.token = value; break;
    // No token anywhere: the copy stays empty, as read from the file above.
    case SecretStore::Result::NotFound: break;
    case SecretStore::Result::Unavailable: noteSecretsUnavailable(); break;
  }
}

bool Pref::isOpen() { return store().data != nullptr; }
QString Pref::storeFolder() { return store().folder; }

// Destroying the boxes saves what is still unsaved. A later call through box() opens the store
// again, in the default folder and not in the one used before.
void Pref::closeStore() {
  store().data.reset();
  store().device.reset();
  store().secrets.reset();
  store().token.clear();
}

bool Pref::flush() {
  bool ok = true;
  // flush() stands before `&& ok` so that a failure of the first box does not skip the second. A
  // box that lives in memory only makes the result false.
  if (store().data) ok = store().data->flush() && ok;
  if (store().device) ok = store().device->flush() && ok;
  return ok;
}

PrefBox* Pref::box() {
  if (!store().data) initializeStore();  // a programming slip, but never a crash
  return store().data.get();
}

// Has a file of its own, so clearAuthData() does not reach what is kept here.
PrefBox* Pref::deviceBox() {
  if (!store().data) initializeStore();
  if (!store().device) {
    store().device =
        std::make_unique<PrefBox>(QStringLiteral("device"), boxPath(QStringLiteral("device")));
  }
  return store().device.get();
}

QString Pref::lan() { return box()->text(kLan, QStringLiteral("en")); }
void Pref::setLan(const QString& code) { box()->put(kLan, code); }
bool Pref::isDarkMode() { return box()->flag(kIsDarkMode, false); }
void Pref::setIsDarkMode(bool dark) { box()->put(kIsDarkMode, dark); }

// Only "china" is passed on; a missing or unknown value reads as "international". setVpnMode()
// stores what it gets, so the check happens here.
QString Pref::vpnMode() {
  const QString m = box()->text(kVpnMode);
  return m == QStringLiteral("china") ? m : QStringLiteral("international");
}
void Pref::setVpnMode(const QString& mode) { box()->put(kVpnMode, mode); }

QString Pref::token() {
  // Called for its effect: it opens the store if needed, which loads the token.
  box();
  return store().token;
}

void Pref::setToken(const QString& token) {
  PrefBox* b = box();
  Store& s = store();
  // Set first, so that token() returns the new value before the secret store has answered.
  s.token = token;
  // put() also emits changed for the key, so this path needs no signal of its own.
  if (!s.secrets || s.secretsUnavailable) {
    b->put(kToken, token);
    return;
  }
  // The box is not touched on this path, so its watchers are told by hand.
  emit b->changed(kToken);
  s.secrets->write(kToken, token, [token](SecretStore::Result r) { afterSecretWrite(token, r); });
}

// A missing key, damaged text or JSON that is not an object all give an empty object, so callers
// need no error path.
QJsonObject Pref::_object(const QString& key) {
  const QJsonDocument doc =
      QJsonDocument::fromJson(box()->text(key, QStringLiteral("{}")).toUtf8());
  return doc.isObject() ? doc.object() : QJsonObject{};
}

static QString compact(const QJsonObject& o) {
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject Pref::userData() { return _object(kUserData); }
void Pref::setUserData(const QJsonObject& user) { box()->put(kUserData, compact(user)); }
QJsonObject Pref::settingsData() { return _object(kSettingsModel); }
void Pref::setSettingsData(const QJsonObject& settings) {
  box()->put(kSettingsModel, compact(settings));
}
QJsonObject Pref::vpnData() { return _object(kVpn); }
void Pref::setVpnData(const QJsonObject& server) { box()->put(kVpn, compact(server)); }

QJsonArray Pref::recentServersData() {
  const QJsonDocument doc =
      QJsonDocument::fromJson(box()->text(kRecentServers, QStringLiteral("[]")).toUtf8());
  return doc.isArray() ? doc.array() : QJsonArray{};
}
void Pref::setRecentServersData(const QJsonArray& servers) {
  box()->put(kRecentServers,
             QString::fromUtf8(QJsonDocument(servers).toJson(QJsonDocument::Compact)));
}

// Decided by the stored account record, not by the token. {"email": null} or no record means
// signed out; an empty email text still counts as signed in.
bool Pref::isLoggedIn() {
  const QJsonObject user = userData();
  return user.contains(QStringLiteral("email")) && !user.value(QStringLiteral("email")).isNull();
}

QString Pref::psiphonConfigJson() { return box()->text(kPsiphonConfigJson); }
void Pref::setPsiphonConfigJson(const QString& body) { box()->put(kPsiphonConfigJson, body); }
QString Pref::psiphonRegion() { return box()->text(kPsiphonRegion); }
void Pref::setPsiphonRegion(const QString& code) { box()->put(kPsiphonRegion, code); }
qint64 Pref::totalConnectionTime() { return box()->integer(kTotalConnectionTime, 0); }
void Pref::setTotalConnectionTime(qint64 seconds) { box()->put(kTotalConnectionTime, seconds); }
bool Pref::isVpnConnected() { return box()->flag(kIsVpnConnected, false); }
void Pref::setIsVpnConnected(bool connected) { box()->put(kIsVpnConnected, connected); }

qint64 Pref::totalDataUsage() { return box()->integer(kTotalDataUsage, 0); }
void Pref::setTotalDataUsage(qint64 bytes) { box()->put(kTotalDataUsage, bytes); }
bool Pref::isIntro() { return box()->flag(kIsIntro, false); }
// One-way: true is stored whatever the argument. clearAuthData() drops the key, after which
// isIntro() is false again.
void Pref::setIsIntro(bool) { box()->put(kIsIntro, true); }

// nullopt means that nothing was ever stored, which differs from a stored empty text.
std::optional<QString> Pref::skippedUpdate() {
  if (!box()->contains(kSkippedUpdate)) return std::nullopt;
  return box()->text(kSkippedUpdate);
}
void Pref::setSkippedUpdate(const QString& value) { box()->put(kSkippedUpdate, value); }

// Gives each entry as text, whatever JSON type it was stored with; damaged data gives an empty
// map.
QMap<QString, QString> Pref::popupShown() {
  QMap<QString, QString> out;
  const QJsonDocument doc =
      QJsonDocument::fromJson(box()->text(kPopupShown, QStringLiteral("{}")).toUtf8());
  if (!doc.isObject()) return out;
  const QJsonObject obj = doc.object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const QJsonValue v = it.value();
    QString text;
    if (v.isString()) {
      text = v.toString();
    } else if (v.isDouble()) {
      // 17 digits are enough to restore any double: 3 gives "3", while 0.1 gives
      // "0.10000000000000001".
      text = QString::number(v.toDouble(), 'g', 17);
    } else if (v.isBool()) {
      text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else if (v.isNull()) {
      text = QStringLiteral("null");
    } else {
      text = QString::fromUtf8(v.isArray()
                                   ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                   : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    }
    out.insert(it.key(), text);
  }
  return out;
}

// Replaces the whole map, and values go back as texts: an entry read from the number 3 is written
// as "3".
void Pref::setPopupShown(const QMap<QString, QString>& shown) {
  QJsonObject obj;
  for (auto it = shown.cbegin(); it != shown.cend(); ++it) obj.insert(it.key(), it.value());
  box()->put(kPopupShown, compact(obj));
}

std::optional<QString> Pref::recommendAppsJson() {
  if (!box()->contains(kRecommendAppsJson)) return std::nullopt;
  return box()->text(kRecommendAppsJson);
}
void Pref::setRecommendAppsJson(const QString& body) { box()->put(kRecommendAppsJson, body); }

// Empties the data box except for language, dark mode and VPN mode. Listeners hear about a kept
// key twice, first when it is cleared and again when it is put back.
void Pref::clearAuthData() {
  PrefBox* b = box();
  const QList<QString> kept{kLan, kIsDarkMode, kVpnMode};
  QList<QPair<QString, QVariant>> values;
  for (const auto& k : kept) {
    // Only keys that were really stored are carried over, so the others go on reading as their
    // defaults.
    if (b->contains(k)) values.append({k, b->value(k)});
  }
  b->clear();
  for (const auto& [k, v] : values) b->put(k, v);
  // Sign-out must not be undone by a crash right after it.
  b->flush();
  Store& s = store();
  s.token.clear();
  // A copy in the file went with clear(); this drops the one in the secret store.
  if (s.secrets) s.secrets->remove(kToken);
}

// Kept in the device box so that it survives sign-out.
QString Pref::installId() { return deviceBox()->text(kInstallId); }
void Pref::setInstallId(const QString& id) { deviceBox()->put(kInstallId, id); }
