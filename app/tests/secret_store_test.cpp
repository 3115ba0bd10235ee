// Where the session token and the store files live: the token in the
// system's secret store when one answers (moved there from the file of an
// older version), in the user-only store file when none does, and gone from
// both after sign-out. Run three ways: with VELMORA_SECRET_STORE=file, and by
// secret_session.sh in a private D-Bus session with an unlocked
// gnome-keyring ("keyring") or with no secret service at all ("none").
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "app/store/pref.h"
#include "app/store/secret_store.h"

namespace {

enum class Mode { FileOnly, Keyring, NoService };

Mode mode() {
  if (qEnvironmentVariable("VELMORA_SECRET_STORE") == QLatin1String("file")) return Mode::FileOnly;
  return qEnvironmentVariable("VELMORA_EXPECT_SECRET_SERVICE") == QLatin1String("1")
             ? Mode::Keyring
             : Mode::NoService;
}

QStringList g_unavailableLines;
QtMessageHandler g_previous = nullptr;

void recordMessages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.contains(QLatin1String("no secret store answers"))) g_unavailableLines << msg;
  if (g_previous) g_previous(type, ctx, msg);
}

QJsonObject fileContent(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

class SecretStoreTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> _dir;
  QString dataFile() const { return _dir->filePath(QStringLiteral("data.velmora.json")); }

  void settle() {
    QTRY_VERIFY_WITH_TIMEOUT(!Pref::secretStore() || Pref::secretStore()->pending() == 0, 15000);
    QVERIFY(Pref::flush());
  }

  // The token as the system's secret store has it (none when not there).
  std::optional<QString> inSecretStore() {
    SecretStore probe(QStringLiteral("VelmoraVPN"));
    QString value;
    return probe.read(QStringLiteral("token"), &value) == SecretStore::Result::Ok
               ? std::optional(value)
               : std::nullopt;
  }

  // Where the token must be after a write: the secret store when one
  // answers, the store file otherwise.
  void expectTokenKept(const QString& token) {
    QCOMPARE(Pref::token(), token);
    const QJsonObject file = fileContent(dataFile());
    if (mode() == Mode::Keyring) {
      QVERIFY2(!file.contains(QStringLiteral("token")),
               "the token must not stay in the store file");
      QCOMPARE(inSecretStore(), std::optional(token));
    } else {
      QCOMPARE(file.value(QStringLiteral("token")).toString(), token);
    }
  }

 private slots:
  void initTestCase() {
    g_previous = qInstallMessageHandler(recordMessages);
    QCOMPARE(Pref::secretStoreEnabled(), mode() != Mode::FileOnly);
  }

  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
  }

  void cleanup() {
    if (Pref::isOpen()) {
      Pref::clearAuthData();
      settle();
    }
    Pref::closeStore();
  }

  void storeFolderAndFilesAreTheUsersAlone() {
    const QString folder = _dir->filePath(QStringLiteral("made/for/the/store"));
    QVERIFY(Pref::initializeStore(folder));
    QCOMPARE(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
    Pref::setLan(QStringLiteral("zh"));
    Pref::setInstallId(QStringLiteral("abc"));
    QVERIFY(Pref::flush());
    for (const char* name : {"data.velmora.json", "device.velmora.json"}) {
      const QString path = QDir(folder).filePath(QLatin1String(name));
      QCOMPARE(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
    // An existing folder (the documents folder) keeps its own permissions.
    Pref::closeStore();
    QFile::setPermissions(_dir->path(), QFileDevice::Permissions(0x7755));
    QVERIFY(Pref::initializeStore(_dir->path()));
    QVERIFY(QFile::permissions(_dir->path()) & QFileDevice::ReadOther);
  }

  void tokenIsKeptWhereItIsSafe() {
    QVERIFY(Pref::initializeStore(_dir->path()));
    Pref::setToken(QStringLiteral("first-token"));
    QCOMPARE(Pref::token(), QStringLiteral("first-token"));  // at once, for the next request
    settle();
    expectTokenKept(QStringLiteral("first-token"));

    Pref::setToken(QStringLiteral("second-token"));
    settle();
    expectTokenKept(QStringLiteral("second-token"));

    // The next start reads it back.
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_dir->path()));
    QCOMPARE(Pref::token(), QStringLiteral("second-token"));
  }

  void tokenOfAnOlderVersionMovesOnStart() {
    {
      QFile f(dataFile());
      QVERIFY(f.open(QIODevice::WriteOnly));
      const QJsonObject old{
          {"token", "legacy-token"}, {"lan", "zh"}, {"userData", "{\"email\":\"a@b.c\"}"}};
      f.write(QJsonDocument(old).toJson());
      f.close();
      QFile::setPermissions(dataFile(), QFileDevice::Permissions(0x6644));
    }
    QVERIFY(Pref::initializeStore(_dir->path()));
    QCOMPARE(Pref::token(), QStringLiteral("legacy-token"));
    QCOMPARE(QFile::permissions(dataFile()) & 0x0077, QFileDevice::Permissions());
    settle();
    expectTokenKept(QStringLiteral("legacy-token"));
    QCOMPARE(fileContent(dataFile()).value(QStringLiteral("lan")).toString(), QStringLiteral("zh"));
    QVERIFY(Pref::isLoggedIn());
  }

  void signOutRemovesTheTokenWhereverItIs() {
    QVERIFY(Pref::initializeStore(_dir->path()));
    Pref::setLan(QStringLiteral("zh"));
    Pref::setToken(QStringLiteral("to-forget"));
    settle();
    Pref::clearAuthData();
    QCOMPARE(Pref::token(), QString());
    settle();
    QVERIFY(!fileContent(dataFile()).contains(QStringLiteral("token")));
    if (mode() == Mode::Keyring) QCOMPARE(inSecretStore(), std::nullopt);
    Pref::closeStore();
    QVERIFY(Pref::initializeStore(_dir->path()));
    QCOMPARE(Pref::token(), QString());
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
  }

  void missingSecretServiceIsLoggedOnce() {
    // Every earlier case has met the missing service by now.
    QCOMPARE(g_unavailableLines.size(), mode() == Mode::NoService ? 1 : 0);
  }
};

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "secret_store_test.moc"
