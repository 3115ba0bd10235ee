// The notice and update dialogs on the real QML, offscreen, with notices and
// versions from the reference backend: each layout, the video (playing or
// failing), links, closing rules, and the start-up order update -> notices.
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/helpers/app_root.h"
#include "app/helpers/config.h"
#include "app/helpers/file_cache.h"
#include "app/helpers/pref.h"
#include "app/services/device_service.h"
#include "app/services/http_call.h"
#include "app/services/popup_service.h"
#include "app/services/update_service.h"
#include "app/tests/backend_process.h"
#include "app/tests/quick_find.h"

namespace {

#define WAIT_FOR(f) QTRY_VERIFY_WITH_TIMEOUT((f).isFinished(), 15000)

const char* kHarness = R"qml(
import QtQuick
import QtQuick.Controls
import Velmora
import Velmora.Core

ApplicationWindow {
    id: w
    width: 420
    height: 860
    visible: true
    color: Theme.background
    Component { id: noticeDialog; PopupDialog {} }
    Component { id: updateDialog; UpdateDialog {} }
    function openNotice(n) {
        const d = noticeDialog.createObject(w.contentItem, { notice: n })
        d.open()
        return d
    }
    function openUpdate(u, current) {
        const d = updateDialog.createObject(w.contentItem, { update: u, currentVersion: current })
        d.open()
        return d
    }
}
)qml";

// Hands a dialog's finished signal to a function.
class Relay : public QObject {
  Q_OBJECT
 public:
  Relay(QObject* dialog, std::function<void(const QVariant&)> fn) : QObject(dialog), _fn(std::move(fn)) {}
 public slots:
  void fire(const QVariant& result) { _fn(result); }
  void fire() { _fn({}); }

 private:
  std::function<void(const QVariant&)> _fn;
};

// Records the addresses the app hands to the external browser.
class Browser : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

QJsonObject notice(int id, const QString& layout, const QJsonValue& video, const QString& frequency = "once") {
  return {{"id", id},
          {"title", QStringLiteral("Notice %1 for {{tjm_code}}").arg(id)},
          {"content", "<p>Rich <b>text</b> with a <a href='https://docs.example/help'>link</a>.</p>"
                      "<ol><li>first point</li><li>second point</li></ol>"},
          {"video", video},
          {"frequency", frequency},
          {"layout", layout},
          {"version", 1}};
}

QQuickItem* item(QObject* o) { return qobject_cast<QQuickItem*>(o); }

// The popup's visual content (its items are not QObject children of it).
QQuickItem* content(QObject* popup) { return popup->property("contentItem").value<QQuickItem*>(); }

}  // namespace

class NoticeDialogsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  BackendProcess _backend;
  std::unique_ptr<QQmlApplicationEngine> _engine;
  QQuickWindow* _window = nullptr;
  Browser _browser;
  QList<PopupNotice> _notices;

  QObject* openNotice(const QVariantMap& n) {
    QVariant d;
    QMetaObject::invokeMethod(_window, "openNotice", Q_RETURN_ARG(QVariant, d), Q_ARG(QVariant, n));
    return d.value<QObject*>();
  }
  QObject* openNotice(const PopupNotice& n) { return openNotice(n.toVariant(DeviceService::ensureTjmCode())); }
  QObject* openUpdate(const QVariantMap& u, const QString& current) {
    QVariant d;
    QMetaObject::invokeMethod(_window, "openUpdate", Q_RETURN_ARG(QVariant, d), Q_ARG(QVariant, u),
                              Q_ARG(QVariant, current));
    return d.value<QObject*>();
  }
  QObject* openUpdate(const AppUpdate& u, const QString& current) { return openUpdate(u.toVariant(), current); }
  const PopupNotice& byId(qint64 id) {
    for (const auto& n : _notices)
      if (n.id == id) return n;
    qFatal("no notice %lld", id);
  }
  static void click(QQuickItem* target) {
    QVERIFY(target);
    const QPointF c = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, c.toPoint());
  }

 private slots:
  void initTestCase() {
    QVERIFY(BackendProcess::available());
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    FileCache::setBaseFolder(_dir.filePath(QStringLiteral("cache")));
    DeviceService::setMachineIdProvider([] { return std::optional<QString>(QStringLiteral("abc")); });
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &_browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &_browser, "open");

    QJsonObject seed = BackendProcess::seed();
    const QString video = QStringLiteral("{base}/media/notice-sample.avi");
    seed.insert("popups", QJsonArray{notice(1, "top", QJsonValue::Null), notice(2, "top", video),
                                     notice(3, "side", video), notice(4, "wrap", video),
                                     notice(5, "wrap", QJsonValue::Null), notice(6, "top", "{base}/media/missing.mp4")});
    seed.insert("app_version", QJsonObject{{"windows", QJsonObject{{"version", "9.1.0+4"},
                                                                    {"download_url", "https://get.example/velmora"},
                                                                    {"notes", "Faster start\nFixes"},
                                                                    {"force_update", false}}}});
    QVERIFY(_backend.start(seed));
    Config::setHostOverride(_backend.base());
    auto fetched = PopupService::_fetch();
    WAIT_FOR(fetched);
    _notices = fetched.result();
    QCOMPARE(_notices.size(), 6);

    AppRoot::prepare();
    _engine = std::make_unique<QQmlApplicationEngine>();
    AppRoot::registerQml(_engine.get());
    _engine->loadData(kHarness, QUrl(QStringLiteral("qrc:/notice_dialogs_test.qml")));
    QVERIFY(!_engine->rootObjects().isEmpty());
    _window = qobject_cast<QQuickWindow*>(_engine->rootObjects().first());
    QVERIFY(QTest::qWaitForWindowExposed(_window));
  }
  void cleanupTestCase() {
    _engine.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    DeviceService::setMachineIdProvider({});
    Config::setHostOverride({});
    Pref::closeStore();
  }
  void init() { _browser.opened.clear(); }

  void layouts_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("video");
    QTest::newRow("top, text only") << 1 << "topLayout" << false;
    QTest::newRow("top with video") << 2 << "topLayout" << true;
    QTest::newRow("side") << 3 << "sideLayout" << true;
    QTest::newRow("wrap") << 4 << "wrapLayout" << true;
    QTest::newRow("wrap without video is top") << 5 << "topLayout" << false;
  }
  void layouts() {
    QFETCH(int, id);
    QFETCH(QString, body);
    QFETCH(bool, video);
    QObject* dialog = openNotice(byId(id));
    QVERIFY(dialog);
    QSignalSpy finished(dialog, SIGNAL(finished()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QQuickItem* root = content(dialog);
    QVERIFY(findItem(root, body));

    // The frame: at most 420 wide, 24 from the sides, at most 78 % of the window high.
    const qreal w = dialog->property("width").toReal();
    const qreal h = dialog->property("height").toReal();
    QCOMPARE(w, 372.0);  // a 420-wide window
    QVERIFY(h <= _window->height() * 0.78 + 0.5);

    auto* player = findItem(root, QStringLiteral("popupVideo"));
    QCOMPARE(player != nullptr, video);
    if (body == QStringLiteral("sideLayout")) {
      QVERIFY(qAbs(player->width() - w * 0.46) < 0.5);
      QVERIFY2(qAbs(player->height() - qMin(w * 0.46 * 16 / 9, _window->height() * 0.78 - 82)) < 0.5,
               qPrintable(QStringLiteral("video %1 x %2, dialog %3 x %4").arg(player->width()).arg(player->height()).arg(w).arg(h) + QStringLiteral(" implicit %1 content %2").arg(dialog->property("implicitHeight").toReal()).arg(dialog->property("implicitContentHeight").toReal()) + QStringLiteral(" body %1").arg(findItem(root, body)->implicitHeight())));
    }
    if (body == QStringLiteral("wrapLayout")) {
      const qreal box = (w - 32) * 0.42;
      QVERIFY(qAbs(player->width() - box) < 0.5);
      QVERIFY(qAbs(player->height() - box * 16 / 9) < 0.5);
      auto* flow = findItem(root, QStringLiteral("flowText"));
      QVERIFY(flow);
      QVERIFY(flow->property("plainText").toString().startsWith(QStringLiteral("Notice 4 for P3MXYT")));
      // Text beside the video starts after it and its gap; below it, at the start.
      QCOMPARE(flow->property("paragraphCount").toInt(), 4);  // title, text, two list items
    }
    if (body == QStringLiteral("topLayout")) {
      auto* title = findItem(root, QStringLiteral("noticeTitle"));
      QVERIFY(title);
      QCOMPARE(title->property("text").toString(), QStringLiteral("Notice %1 for P3MXYT").arg(id));
      // Without a video the title leaves room for the close button.
      const qreal titleRight = title->mapToItem(root, QPointF(title->width(), 0)).x();
      const qreal closeLeft = findItem(root, QStringLiteral("closeButton"))->mapToItem(root, QPointF(0, 0)).x();
      if (!video) QVERIFY(titleRight <= closeLeft + 0.5);
    }

    // A click beside the dialog does not close it; "Got it" does.
    QTest::mouseClick(_window, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::qWait(50);
    QVERIFY(dialog->property("opened").toBool() || dialog->property("visible").toBool());
    click(findItem(root, QStringLiteral("gotItButton")));
    QTRY_COMPARE(finished.count(), 1);
    dialog->deleteLater();
  }

  void closeButtonAndEscapeClose() {
    QObject* dialog = openNotice(byId(1));
    QSignalSpy finished(dialog, SIGNAL(finished()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    click(findItem(content(dialog), QStringLiteral("closeButton")));
    QTRY_COMPARE(finished.count(), 1);
    dialog->deleteLater();

    dialog = openNotice(byId(1));
    QSignalSpy again(dialog, SIGNAL(finished()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTest::keyClick(_window, Qt::Key_Escape);
    QTRY_COMPARE(again.count(), 1);
    dialog->deleteLater();
  }

  // The sample video plays (and loops) offscreen; tap pauses, mute mutes.
  void videoPlays() {
    QObject* dialog = openNotice(byId(2));
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto* video = findItem(content(dialog), QStringLiteral("popupVideo"));
    QVERIFY(video);
    QObject* player = video->property("player").value<QObject*>();
    QVERIFY(player);
    QTRY_COMPARE_WITH_TIMEOUT(video->property("playing").toBool(), true, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(player->property("position").toLongLong() > 300, 10000);
    QVERIFY(!video->property("failed").toBool());
    QVERIFY(!findItem(video, QStringLiteral("videoSpinner"))->isVisible());
    QCOMPARE(player->property("loops").toInt(), -1);  // MediaPlayer.Infinite

    click(findItem(video, QStringLiteral("videoTapArea")));
    QTRY_COMPARE(video->property("playing").toBool(), false);
    QVERIFY(findItem(video, QStringLiteral("videoPausedMark"))->isVisible());
    click(findItem(video, QStringLiteral("videoTapArea")));
    QTRY_COMPARE(video->property("playing").toBool(), true);

    click(findItem(video, QStringLiteral("videoMuteButton")));
    QCOMPARE(video->property("muted").toBool(), true);
    QObject* audio = player->property("audioOutput").value<QObject*>();
    QCOMPARE(audio->property("volume").toReal(), 0.0);
    click(findItem(video, QStringLiteral("videoMuteButton")));
    QVERIFY(qAbs(audio->property("volume").toReal() - 0.3) < 0.001);

    // Streamed this time; the cache fetched it meanwhile for the next showing.
    const QString address = *byId(2).video;
    QTRY_VERIFY_WITH_TIMEOUT(FileCache::popupVideos().cachedFile(address).has_value(), 15000);
    QMetaObject::invokeMethod(dialog, "close");
    dialog->deleteLater();
    dialog = openNotice(byId(2));
    QTRY_VERIFY(dialog->property("opened").toBool());
    video = findItem(content(dialog), QStringLiteral("popupVideo"));
    QVERIFY(video->property("fromCache").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(video->property("playing").toBool(), true, 10000);
    QMetaObject::invokeMethod(dialog, "close");
    dialog->deleteLater();
  }

  void brokenVideoShowsTheFailureText() {
    QObject* dialog = openNotice(byId(6));
    QSignalSpy finished(dialog, SIGNAL(finished()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto* video = findItem(content(dialog), QStringLiteral("popupVideo"));
    QTRY_VERIFY_WITH_TIMEOUT(video->property("failed").toBool(), 10000);
    auto* text = findItem(video, QStringLiteral("videoFailedText"));
    QVERIFY(text->isVisible());
    QCOMPARE(text->property("text").toString(), QStringLiteral("Video failed to load"));
    // The rest of the dialog works as usual.
    click(findItem(content(dialog), QStringLiteral("gotItButton")));
    QTRY_COMPARE(finished.count(), 1);
    dialog->deleteLater();
  }

  void linksOpenTheBrowser() {
    QObject* dialog = openNotice(byId(4));
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto* flow = findItem(content(dialog), QStringLiteral("flowText"));
    QCOMPARE(flow->property("links").toStringList(), QStringList{"https://docs.example/help"});
    // Find the link on screen and click it.
    QPointF at(-1, -1);
    for (int y = 0; y < flow->height() && at.x() < 0; y += 3)
      for (int x = 0; x < flow->width(); x += 3) {
        QString link;
        QMetaObject::invokeMethod(flow, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
        if (!link.isEmpty()) {
          at = QPointF(x + 1, y + 1);
          break;
        }
      }
    QVERIFY(at.x() >= flow->property("floatWidth").toReal());  // beside the video
    QTest::mouseClick(_window, Qt::LeftButton, {}, flow->mapToScene(at).toPoint());
    QTRY_COMPARE(_browser.opened, QStringList{"https://docs.example/help"});
    QMetaObject::invokeMethod(dialog, "close");
    dialog->deleteLater();
  }

  void updateDialog_data() {
    QTest::addColumn<bool>("forced");
    QTest::newRow("optional") << false;
    QTest::newRow("forced") << true;
  }
  void updateDialog() {
    QFETCH(bool, forced);
    AppUpdate u;
    u.version = QStringLiteral("1.3.0+7");
    u.downloadUrl = QStringLiteral("https://get.example/velmora");
    u.notes = QStringLiteral("Faster start\n\n Fixes ");
    u.forceUpdate = forced;
    QObject* dialog = openUpdate(u, QStringLiteral("1.2.0"));
    QSignalSpy finished(dialog, SIGNAL(finished(QVariant)));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QQuickItem* root = content(dialog);
    QCOMPARE(findItem(root, QStringLiteral("updateVersions"))->property("text").toString(),
             QStringLiteral("v1.2.0  →  v1.3.0"));
    QCOMPARE(findItem(root, QStringLiteral("updateLaterButton"))->isVisible(), !forced);

    // Escape and a click beside it close only an optional update.
    QTest::keyClick(_window, Qt::Key_Escape);
    QTest::mouseClick(_window, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::qWait(50);
    if (!forced) {
      QTRY_COMPARE(finished.count(), 1);
      QVERIFY(!finished.first().first().isValid());  // no result
      dialog->deleteLater();
      dialog = openUpdate(u, QStringLiteral("1.2.0"));
      finished.clear();
      QSignalSpy spy(dialog, SIGNAL(finished(QVariant)));
      QTRY_VERIFY(dialog->property("opened").toBool());
      click(findItem(content(dialog), QStringLiteral("updateNowButton")));
      QTRY_COMPARE(spy.count(), 1);
      QCOMPARE(spy.first().first(), QVariant(false));
      QCOMPARE(_browser.opened, QStringList{"https://get.example/velmora"});
      dialog->deleteLater();
      dialog = openUpdate(u, QStringLiteral("1.2.0"));
      QSignalSpy later(dialog, SIGNAL(finished(QVariant)));
      QTRY_VERIFY(dialog->property("opened").toBool());
      click(findItem(content(dialog), QStringLiteral("updateLaterButton")));
      QTRY_COMPARE(later.count(), 1);
      QCOMPARE(later.first().first(), QVariant(true));
    } else {
      QCOMPARE(finished.count(), 0);
      QVERIFY(dialog->property("opened").toBool());
      click(findItem(root, QStringLiteral("updateNowButton")));
      QTRY_COMPARE(_browser.opened, QStringList{"https://get.example/velmora"});
      QTest::qWait(50);
      QCOMPARE(finished.count(), 0);  // a forced update stays in front
      click(findItem(root, QStringLiteral("updateNowButton")));
      QTRY_COMPARE(_browser.opened.size(), 2);
      QMetaObject::invokeMethod(dialog, "close");  // only the test can
    }
    dialog->deleteLater();
  }

  // The start-up order with dialogs on screen: the update prompt first, then
  // the due notices one by one, each shown when the previous one closed.
  void startUpShowsTheUpdateThenTheNotices() {
    Pref::box()->clear();
    QStringList seen;
    QObject* current = nullptr;
    UpdateService::resetForTests();
    PopupService::resetForTests();
    UpdateService::setCurrentVersion(QStringLiteral("9.1.0"), QStringLiteral("1"));
    UpdateService::setPresenter([&](const QVariantMap& update, const QString& version) {
      current = openUpdate(update, version);
      seen << QStringLiteral("update");
      auto p = http_call::started<std::optional<bool>>();
      connect(current, SIGNAL(finished(QVariant)), new Relay(current, [p](const QVariant&) {
                p->addResult(std::optional<bool>(true));  // as if "update_later" was chosen
                p->finish();
              }),
              SLOT(fire(QVariant)));
      return p->future();
    });
    PopupService::setPresenter([&](const QVariantMap& n) {
      current = openNotice(n);
      seen << n.value("key").toString();
      auto p = http_call::started<void>();
      connect(current, SIGNAL(finished()), new Relay(current, [p](const QVariant&) { p->finish(); }), SLOT(fire()));
      return p->future();
    });

    auto run = UpdateService::checkAndPrompt().then([] { return PopupService::showIfNeeded(); }).unwrap();
    for (const QString& expected : {"update", "1_1", "2_1", "3_1", "4_1", "5_1", "6_1"}) {
      QTRY_COMPARE(seen.size() > 0 ? seen.last() : QString(), QString(expected));
      QTRY_VERIFY(current && current->property("opened").toBool());
      QMetaObject::invokeMethod(current, "close");
    }
    WAIT_FOR(run);
    QCOMPARE(Pref::skippedUpdate().value_or(QString()).section('|', 0, 0), QStringLiteral("9.1.0+4"));
    UpdateService::setPresenter({});
    PopupService::setPresenter({});
  }
};

QTEST_MAIN(NoticeDialogsTest)
#include "notice_dialogs_test.moc"
