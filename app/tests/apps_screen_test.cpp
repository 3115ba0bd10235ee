// The apps tab in the real QML root, offscreen, against the reference backend
// on loopback: where the list comes from (backend, stored, built in), the
// gallery opened from a screenshot, logos and screenshots read through the
// file cache, and the link a tile opens.
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "app/apps/apps_controller.h"
#include "app/base/config.h"
#include "app/home/main_controller.h"
#include "app/notices/file_cache.h"
#include "app/shell/controller_registry.h"
#include "app/shell/dialog_host.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/navigator.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/browser_stand_in.h"
#include "app/tests/support/qml_root.h"

namespace {

// Each backed test starts a backend, points Config's host override at its base address and only
// then opens the tab, because that address is known only once the process is listening. openTab()
// brings up the QML root and waits for the first load. The checks then read items by object name,
// the text kept in Pref, the backend's request counts and the addresses caught by _browser.
// cleanup() stops the root and the backend after each test, and any QML warning collected on the
// way fails that test.
constexpr int kWaitMs = 15000;
// The no-network rows point the app here instead of at a backend, so they rely on nothing
// answering at this loopback port.
const QString kClosedPort = QStringLiteral("http://127.0.0.1:9");

// Each entry covers one case: more screenshots than a tile shows, only an iOS address, no address,
// and an address that is not a web page. The order matters, because the tests reach the entries as
// appTile0 to appTile3. The tests expect "{base}" to have become the backend's own address by the
// time the app stores the list.
QJsonArray backendApps() {
  // Files are numbered from 1 while the screenshot items count from 0, so shots("news", 5) gives
  // news-1.png to news-5.png and the item screenshot2 shows news-3.png.
  auto shots = [](const QString& name, int n) {
    QJsonArray a;
    for (int i = 1; i <= n; ++i)
      a.append(QStringLiteral("{base}/media/apps/%1-%2.png").arg(name).arg(i));
    return a;
  };
  return {QJsonObject{{"name", "Velmora News"},
                      {"description", "World news"},
                      {"logo", "{base}/media/apps/news-logo.png"},
                      {"screenshots", shots("news", 5)},
                      {"website_url", "https://example.com/news"}},
          QJsonObject{{"name", "Stream Box"},
                      {"description", "Films"},
                      {"logo", "{base}/media/apps/stream-logo.png"},
                      {"screenshots", shots("stream", 2)},
                      {"ios_url", "https://example.com/stream/ios"}},
          QJsonObject{{"name", "Nowhere"}, {"description", "No address at all"}},
          QJsonObject{{"name", "Local file"}, {"website_url", "file:///etc/hostname"}}};
}

// The name occurs in neither the backend's list nor the built-in one, so the names on screen tell
// which source was used. Rows that keep the stored list compare this text character by character.
const QString kStored = QStringLiteral(R"([{"name":"Stored One","description":"from last time"}])");

}  // namespace

// One object serves all the tests, so its members carry over from one to the next. cleanup()
// resets the browser, root and backend, but the cache folder keeps its files until the object is
// destroyed.
class AppsScreenTest : public QObject {
  Q_OBJECT

 private:
  BackendProcess _backend;
  QmlRoot _root;
  BrowserStandIn _browser;
  QTemporaryDir _cacheBase;

  // Looked up on each call rather than kept, because it can be null until the apps tab has been
  // opened.
  AppsController* ctl() { return ControllerRegistry::instance().find<AppsController>(); }

  // Replaces the "recommend_apps" entry of the standard seed. Starting also empties the backend's
  // request log, so count() begins at zero for each start.
  bool startBackend(const QJsonValue& apps) {
    QJsonObject seed = BackendProcess::seed();
    seed.insert("recommend_apps", apps);
    return _backend.start(seed);
  }
  // The main screen on the apps tab, its first load done.
  void openTab(const std::optional<QString>& stored = std::nullopt) {
    // The stored text is written from the start callback, before the tab is opened, so that the
    // first load already finds it. Without a value, Pref is left as the root set it up.
    QVERIFY(_root.start({}, {}, [stored] {
      if (stored) Pref::setRecommendAppsJson(*stored);
    }));
    ControllerRegistry::instance().find<MainController>()->changeTab(MainController::Apps);
    // The order of the waits matters: the controller must exist before loading() can be asked, and
    // the list is looked for only after the load has ended.
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("appsScreen")) && ctl(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!ctl()->loading(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("appsList")), kWaitMs);
  }
  // Walks appTile0, appTile1 and so on until an index has no item, so the result is in display
  // order and is empty when there are no tiles.
  QStringList shownNames() {
    QStringList names;
    for (int i = 0;; ++i) {
      QQuickItem* tile = _root.item(QStringLiteral("appTile%1").arg(i));
      if (!tile) return names;
      names << tile->property("app").toMap().value("name").toString();
    }
  }
  QString base(const QString& path) { return _backend.base() + path; }

 private slots:
  // A skip here skips every test of the class. Both schemes are routed to _browser so that no real
  // browser starts; "file" is included so that opening the local-file entry would be recorded too.
  void initTestCase() {
    if (!BackendProcess::available()) QSKIP("the reference backend is not built");
    FileCache::setBaseFolder(_cacheBase.path());
    for (const char* scheme : {"https", "file"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &_browser, "open");
  }
  // The handlers point at _browser, so they are removed before that member is destroyed.
  void cleanupTestCase() {
    for (const char* scheme : {"https", "file"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    Config::setHostOverride({});
  }
  // Runs after each test and each data row, also after a failed one. The root stops before the
  // backend so that the app does not lose its server while still running, and the check comes last
  // so that a warning cannot leave the backend running.
  void cleanup() {
    _browser.opened.clear();
    const QStringList warnings = _root.stop();
    _backend.stop();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  // The rows pair an answer with a stored text. A list of objects wins and is stored; with no
  // answer or an unusable one, the stored list is shown, or the built-in one if nothing is stored,
  // and the stored text stays as it was.
  void theListComesFromItsSource_data() {
    QTest::addColumn<QJsonValue>("answer");  // the backend's list; undefined: no backend
    QTest::addColumn<QString>("stored");     // stored text before; "" for none
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("storedAfter");  // "<backend>": the backend's body

    const QStringList builtIn = {"Google",   "YouTube", "ChatGPT",   "Telegram",
                                 "WhatsApp", "X",       "Instagram", "Facebook",
                                 "TikTok",   "Discord", "Spotify",   "Reddit"};
    const QStringList fromBackend = {"Velmora News", "Stream Box", "Nowhere", "Local file"};
    QTest::newRow("backend") << QJsonValue(backendApps()) << "" << fromBackend << "<backend>";
    QTest::newRow("backend replaces the stored list")
        << QJsonValue(backendApps()) << kStored << fromBackend << "<backend>";
    // An empty list is still a valid answer: it clears the screen and overwrites the stored text,
    // and neither the stored nor the built-in apps come back.
    QTest::newRow("backend's empty list")
        << QJsonValue(QJsonArray{}) << kStored << QStringList{} << "[]";
    QTest::newRow("stored, no network")
        << QJsonValue(QJsonValue::Undefined) << kStored << QStringList{"Stored One"} << kStored;
    QTest::newRow("built in, no network")
        << QJsonValue(QJsonValue::Undefined) << "" << builtIn << "";
    QTest::newRow("built in, an object instead of a list")
        << QJsonValue(QJsonObject{{"name", "Odd"}}) << "" << builtIn << "";
    QTest::newRow("stored kept, an object instead of a list")
        << QJsonValue(QJsonObject{{"name", "Odd"}}) << kStored << QStringList{"Stored One"}
        << kStored;
    QTest::newRow("built in, a list of texts")
        << QJsonValue(QJsonArray{"a", "b"}) << "" << builtIn << "";
  }
  void theListComesFromItsSource() {
    QFETCH(QJsonValue, answer);
    QFETCH(QString, stored);
    QFETCH(QStringList, shown);
    QFETCH(QString, storedAfter);
    // Undefined marks a row without a backend; no process is started for it.
    if (answer.isUndefined()) {
      Config::setHostOverride(kClosedPort);
    } else {
      QVERIFY(startBackend(answer));
      Config::setHostOverride(_backend.base());
    }
    openTab(stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
    QTRY_COMPARE_WITH_TIMEOUT(shownNames(), shown, kWaitMs);
    // The hint shows exactly when there are tiles, and the empty notice exactly when there are
    // none.
    QCOMPARE(_root.item(QStringLiteral("appsHint")) != nullptr, !shown.isEmpty());
    // The list starts at the top, with the hint in view.
    QTRY_VERIFY_WITH_TIMEOUT(
        _root.item(QStringLiteral("appsList"))->property("atYBeginning").toBool(), kWaitMs);
    QCOMPARE(_root.item(QStringLiteral("appsEmpty")) != nullptr, shown.isEmpty());
    // A missing value becomes an empty string, so rows expecting "" also pass when nothing was
    // ever stored.
    const QString after = Pref::recommendAppsJson().value_or(QString());
    // The stored body contains the backend's port, which is unknown when the rows are built. The
    // row therefore carries a marker, and the check looks at the number of entries and one
    // completed address.
    if (storedAfter == QLatin1String("<backend>")) {
      QCOMPARE(QJsonDocument::fromJson(after.toUtf8()).array().size(), 4);
      QVERIFY(after.contains(base(QStringLiteral("/media/apps/news-logo.png"))));
    } else {
      QCOMPARE(after, storedAfter);
    }
    // Only the built-in list has twelve entries; the other rows show four, one or none.
    if (shown.size() == 12) {  // built in: translated descriptions, brand colours
      QQuickItem* tile = _root.item(QStringLiteral("appTile0"));
      QCOMPARE(
          tile->findChild<QObject*>(QStringLiteral("appDescription"))->property("text").toString(),
          QStringLiteral("The world's most popular search engine"));
      QCOMPARE(tile->property("app").toMap().value("colors").toList(),
               (QVariantList{"#4285f4", "#34a853"}));
    }
  }

  void aScreenshotOpensTheGalleryThereAndItPages() {
    QVERIFY(startBackend(backendApps()));
    Config::setHostOverride(_backend.base());
    openTab();
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("appTile0")), kWaitMs);
    // Five screenshots, three shown (the first tile is the first in the tree).
    QVERIFY(_root.item(QStringLiteral("screenshot2")));
    QVERIFY(!_root.item(QStringLiteral("screenshot3")));

    QVERIFY(_root.press(QStringLiteral("screenshot2")));
    QObject* gallery = nullptr;
    // The macro evaluates its expression again on each try, so the assignment inside it leaves
    // gallery set once the object exists.
    QTRY_VERIFY_WITH_TIMEOUT(
        (gallery = _root.window()->findChild<QObject*>(QStringLiteral("imageGallery"))), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(gallery->property("opened").toBool(), kWaitMs);
    // Indexes start at 0, so pressing screenshot2 opens the third picture. The gallery receives
    // the three pictures on the tile, not all five of the app.
    QCOMPARE(gallery->property("currentIndex").toInt(), 2);
    QCOMPARE(gallery->property("images").toStringList(),
             (QStringList{base("/media/apps/news-1.png"), base("/media/apps/news-2.png"),
                          base("/media/apps/news-3.png")}));
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("galleryDots")), kWaitMs);

    // Left goes from 2 to 1, the first Right back to 2, and the second Right would be 3, past the
    // end of three pictures, so the index stays 2.
    QTest::keyClick(_root.window(), Qt::Key_Left);
    QTRY_COMPARE_WITH_TIMEOUT(gallery->property("currentIndex").toInt(), 1, kWaitMs);
    QTest::keyClick(_root.window(), Qt::Key_Right);
    QTest::keyClick(_root.window(), Qt::Key_Right);  // stays on the last
    QTRY_COMPARE_WITH_TIMEOUT(gallery->property("currentIndex").toInt(), 2, kWaitMs);

    QVERIFY(_root.press(QStringLiteral("galleryClose")));
    QTRY_VERIFY_WITH_TIMEOUT(!DialogHost::instance().current(), kWaitMs);

    // By keyboard: Tab goes from the tile to its first screenshot, Enter
    // opens the gallery there, Escape closes it.
    _root.item(QStringLiteral("appTile0"))->forceActiveFocus();
    QTest::keyClick(_root.window(), Qt::Key_Tab);
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("screenshot0"))->hasActiveFocus(), kWaitMs);
    QTest::keyClick(_root.window(), Qt::Key_Return);
    // Looked up again, because the earlier pointer belongs to the gallery that was closed.
    QTRY_VERIFY_WITH_TIMEOUT(
        (gallery = _root.window()->findChild<QObject*>(QStringLiteral("imageGallery"))) &&
            gallery->property("opened").toBool(),
        kWaitMs);
    QCOMPARE(gallery->property("currentIndex").toInt(), 0);
    QTest::keyClick(_root.window(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!DialogHost::instance().current(), kWaitMs);
    // Escape must close only the gallery and not leave the main screen as well.
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"));
    QVERIFY(_browser.opened.isEmpty());  // the screenshot did not open the app's link
  }

  void picturesComeFromTheFileCache() {
    QVERIFY(startBackend(backendApps()));
    Config::setHostOverride(_backend.base());
    // A picture no app uses any more goes at the next good load.
    const QString folder = _cacheBase.filePath(QStringLiteral("app_images"));
    QVERIFY(QDir().mkpath(folder));
    // The name is built with FileCache::fileName(), so the file looks like the cache entry of an
    // address that is in none of the apps.
    QFile stale(folder + QStringLiteral("/") +
                FileCache::fileName(QStringLiteral("https://old.example/logo.png")));
    QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("x") == 1);
    stale.close();

    const QString logo = QStringLiteral("GET /media/apps/news-logo.png");
    const QString shot = QStringLiteral("GET /media/apps/news-1.png");
    // The root is started twice against one backend, so the addresses stay the same. The first
    // pass downloads the pictures and the second must find them on disk, which is why both counts
    // are still 1 after it.
    for (int show = 0; show < 2; ++show) {
      openTab();
      QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("appTile0")), kWaitMs);
      auto* image =
          _root.item(QStringLiteral("appTile0"))->findChild<QQuickItem*>(QStringLiteral("appLogo"));
      QVERIFY(image);
      QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1 /* Image.Ready */, kWaitMs);
      // Waits for the screenshot's file to be in the cache; counting earlier could see no request
      // for it yet.
      QTRY_VERIFY_WITH_TIMEOUT(FileCache::appImages().cachedFile(base("/media/apps/news-1.png")),
                               kWaitMs);
      QCOMPARE(_backend.count(logo), 1);
      QCOMPARE(_backend.count(shot), 1);
      QVERIFY(!stale.exists());
      // Stopped here so that the next pass can start a fresh root while the backend keeps running.
      QVERIFY(_root.stop().isEmpty());
    }
  }

  void aTileOpensItsLinkOrSaysItCannot() {
    QVERIFY(startBackend(backendApps()));
    Config::setHostOverride(_backend.base());
    openTab();
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("appTile2")), kWaitMs);
    // Without a website address, the iOS one is used.
    QVERIFY(_root.press(QStringLiteral("appTile1")));  // only an iOS address
    QTRY_COMPARE_WITH_TIMEOUT(_browser.opened, QStringList{"https://example.com/stream/ios"},
                              kWaitMs);

    // No address, and an address that is not a web page.
    for (const QString tile : {QStringLiteral("appTile2"), QStringLiteral("appTile3")}) {
      // MyDialogs is one shared instance, so the check is on growth by one and not on a fixed
      // count.
      const int before = MyDialogs::instance().count();
      QVERIFY(_root.press(tile));
      QTRY_COMPARE_WITH_TIMEOUT(MyDialogs::instance().count(), before + 1, kWaitMs);
      QCOMPARE(MyDialogs::instance().lastMessage(), QStringLiteral("Unable to open the link"));
    }
    // Still only the iOS link: the file address never reached the handler registered for it.
    QCOMPARE(_browser.opened.size(), 1);
  }

  // Works on a controller directly, without the QML root, and therefore opens and closes its own
  // store.
  void aStoredListShowsBeforeTheAnswer() {
    QVERIFY(startBackend(backendApps()));
    Config::setHostOverride(_backend.base());
    QTemporaryDir store;
    QVERIFY(Pref::initializeStore(store.path()));
    Pref::setRecommendAppsJson(kStored);
    {
      // The inner scope destroys the controller before the store is closed.
      AppsController apps;
      const QFuture<void> loaded = apps._load();
      // Checked before the list is read: the load is still running, so the entry found next can
      // only come from the store.
      QVERIFY(!loaded.isFinished());
      QVERIFY(apps.apps());
      QCOMPARE(apps.apps()->first().name, QStringLiteral("Stored One"));
      apps._load();  // joins the running load
      QTRY_VERIFY_WITH_TIMEOUT(loaded.isFinished(), kWaitMs);
      QCOMPARE(apps.apps()->size(), 4);
      // Two calls to _load() but one request, which shows that the second call did not start its
      // own.
      QCOMPARE(_backend.count(QStringLiteral("GET /api/recommend-apps")), 1);
    }
    Pref::closeStore();
  }
};

// The application object is created first and so outlives the test object and the Qt members in
// it.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  AppsScreenTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "apps_screen_test.moc"
