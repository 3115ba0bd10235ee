// The notice and update dialogs on the real QML, offscreen, with notices and
// versions from the reference backend: each layout, the video (playing or
// failing), links, closing rules, and the start-up order update -> notices.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_root.h"
#include "app/backend/device_service.h"
#include "app/base/config.h"
#include "app/notices/file_cache.h"
#include "app/notices/popup_service.h"
#include "app/notices/update_service.h"
#include "app/shell/dialog_host.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/quick_find.h"

namespace {

// It has to be a macro: on a time-out the check inside returns from the function it stands in, so
// that function must return void. While it waits the event loop runs, which is what lets the
// futures finish at all.
#define WAIT_FOR(f) QTRY_VERIFY_WITH_TIMEOUT((f).isFinished(), 15000)

// The window size feeds the numbers in layouts(): 420 wide gives the expected dialog width, 860
// high gives the height limit. shown() finds the layer by the objectName set here, so the two must
// stay equal.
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
    DialogLayer { objectName: "dialogLayer"; z: 900 }
}
)qml";

// Records the addresses the app hands to the external browser.
class Browser : public QObject {
  Q_OBJECT
 public:
  // Tests compare the whole list, so init() empties it before each one.
  QStringList opened;
 public slots:
  // QDesktopServices calls the handler by its name, given as text in initTestCase(). It must stay
  // a slot that takes one QUrl, or no address arrives here.
  void open(const QUrl& url) { opened << url.toString(); }
};

// The content is built for the checks: one paragraph with one link, then two list items. Together
// with the title that makes the four paragraphs counted for the wrap layout. The fixed version 1
// gives keys such as "3_1" for id 3.
QJsonObject notice(int id, const QString& layout, const QJsonValue& video,
                   const QString& frequency = "once") {
  return {{"id", id},
          {"title", QStringLiteral("Notice %1 for {{tjm_code}}").arg(id)},
          {"content",
           "<p>Rich <b>text</b> with a <a href='https://docs.example/help'>link</a>.</p>"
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

// One backend, one store and one window serve the whole class; initTestCase() builds them and the
// tests share them. A test asks DialogHost for a dialog, gets the real QML object back through
// shown(), drives it with mouse and key events, and waits for the future that carries the dialog's
// answer. Between tests, cleanup() closes what is still open.
class NoticeDialogsTest : public QObject {
  Q_OBJECT

 private:
  // Holds the store and the video cache. It is declared first, so it is destroyed last, after the
  // members that may use files in it.
  QTemporaryDir _dir;
  BackendProcess _backend;
  // Owns the window that _window points to.
  std::unique_ptr<QQmlApplicationEngine> _engine;
  std::shared_ptr<DeviceService> _device;  // the code "abc" gives
  // Borrowed from _engine; not valid after cleanupTestCase() resets the engine.
  QQuickWindow* _window = nullptr;
  Browser _browser;
  // Filled once in initTestCase(). byId() hands out references into this list, so it must not
  // change while the tests run.
  QList<PopupNotice> _notices;

  // The dialog the window's dialog layer shows now (null when none).
  QObject* shown() {
    // Looked up afresh on each call, because the answer changes as dialogs come and go; callers
    // poll it.
    auto* layer = findItem(_window->contentItem(), QStringLiteral("dialogLayer"));
    return layer ? layer->property("shown").value<QObject*>() : nullptr;
  }
  // Asks DialogHost for a dialog and returns it once it is open.
  QObject* open(const QString& component, const QVariantMap& params, QFuture<QVariant>* answer) {
    *answer = DialogHost::instance().show(component, params);
    // Waits for "opened" and not just for a dialog to be there, so that the caller can click and
    // measure at once. It accepts whatever dialog the layer shows, so the one before must have
    // been answered first.
    if (!QTest::qWaitFor([&] { return shown() && shown()->property("opened").toBool(); }, 5000))
      return nullptr;
    // The pointer is good until the dialog is closed; a second showing needs a new call.
    return shown();
  }
  // The device's code is put into the texts here, by toVariant(), so the QML gets them with the
  // placeholders already replaced.
  QObject* openNotice(const PopupNotice& n, QFuture<QVariant>* answer) {
    return open(QStringLiteral("PopupDialog"), {{"notice", n.toVariant(_device->ensureTjmCode())}},
                answer);
  }
  QObject* openUpdate(const AppUpdate& u, const QString& current, QFuture<QVariant>* answer) {
    return open(QStringLiteral("UpdateDialog"),
                {{"update", u.toVariant()}, {"currentVersion", current}}, answer);
  }
  const PopupNotice& byId(qint64 id) {
    for (const auto& n : _notices)
      if (n.id == id) return n;
    // Ends the whole test program: there is no notice to return a reference to, and a wrong id is
    // a mistake in the test itself.
    qFatal("no notice %lld", id);
  }
  // Sends a real mouse click to the middle of the item, in scene coordinates, so an item covered
  // by another one would not get it. A null target fails the test but returns from this function
  // alone; the caller goes on.
  static void click(QQuickItem* target) {
    QVERIFY(target);
    const QPointF c = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, c.toPoint());
  }

 private slots:
  void initTestCase() {
    QVERIFY(BackendProcess::available());
    // The store and the cache get folders of their own before anything uses them, so the user's
    // real settings and files stay out of the run.
    QVERIFY(Pref::initializeStore(_dir.filePath(QStringLiteral("store"))));
    FileCache::setBaseFolder(_dir.filePath(QStringLiteral("cache")));
    // A fixed device id makes the code predictable: "abc" gives the P3MXYT that the layout tests
    // expect in the titles.
    _device = std::make_shared<DeviceService>(
        [] { return std::optional<QString>(QStringLiteral("abc")); });
    // From here on links go to _browser; without the two handlers the tests would start the
    // desktop's real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &_browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &_browser, "open");

    QJsonObject seed = BackendProcess::seed();
    // The backend puts its own address in place of {base}, which cannot be known before it runs.
    const QString video = QStringLiteral("{base}/media/notice-sample.avi");
    // Ids 2 to 4 cover the three layouts with a video, 1 and 5 have none, and 6 names a file the
    // backend does not have. All are "once", so after the store is cleared each is due exactly one
    // time.
    seed.insert("popups", QJsonArray{notice(1, "top", QJsonValue::Null), notice(2, "top", video),
                                     notice(3, "side", video), notice(4, "wrap", video),
                                     notice(5, "wrap", QJsonValue::Null),
                                     notice(6, "top", "{base}/media/missing.mp4")});
    // Set against the running version given in startUpShowsTheUpdateThenTheNotices(), 9.1.0 with
    // "1", the difference is in the part after the plus alone.
    seed.insert("app_version",
                QJsonObject{{"windows", QJsonObject{{"version", "9.1.0+4"},
                                                    {"download_url", "https://get.example/velmora"},
                                                    {"notes", "Faster start\nFixes"},
                                                    {"force_update", false}}}});
    QVERIFY(_backend.start(seed));
    // Must follow start(), since base() is the address of the running backend.
    Config::setHostOverride(_backend.base());
    // The notices go through the app's own fetch and parsing, so the dialogs get the same records
    // as in the real program.
    PopupService fetcher(_device);
    auto fetched = fetcher._fetch();
    WAIT_FOR(fetched);
    _notices = fetched.result();
    // One unusable element empties the whole list, so a slip in the seed above shows up here as 0
    // and not as 5.
    QCOMPARE(_notices.size(), 6);

    AppRoot::prepare({{}, _device, {}, {}, {}});
    _engine = std::make_unique<QQmlApplicationEngine>();
    AppRoot::registerQml(_engine.get());
    _engine->loadData(kHarness, QUrl(QStringLiteral("qrc:/notice_dialogs_test.qml")));
    // A QML error leaves the list empty instead of throwing, and first() on an empty list is not
    // allowed.
    QVERIFY(!_engine->rootObjects().isEmpty());
    _window = qobject_cast<QQuickWindow*>(_engine->rootObjects().first());
    // Clicks, key events and grabWindow() need a window that is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(_window));
  }
  void cleanupTestCase() {
    // The engine goes first and takes the window with it, so nothing on screen outlives the store
    // closed below.
    _engine.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    Config::setHostOverride({});
    Pref::closeStore();
  }
  void init() { _browser.opened.clear(); }
  // A failed test may leave its dialog open; the next one starts with none.
  void cleanup() {
    DialogHost::instance().reset();
    // Closing takes a few turns of the event loop, so this polls until the layer shows none.
    QTRY_VERIFY(!shown());
  }

  // "body" is the objectName of the layout expected on screen, which may differ from the one the
  // notice asks for; "video" tells whether a player must exist.
  void layouts_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("video");
    QTest::newRow("top, text only") << 1 << "topLayout" << false;
    QTest::newRow("top with video") << 2 << "topLayout" << true;
    QTest::newRow("side") << 3 << "sideLayout" << true;
    QTest::newRow("wrap") << 4 << "wrapLayout" << true;
    // Text has nothing to wrap around without a video, so the same layout name as in the row above
    // gives another body.
    QTest::newRow("wrap without video is top") << 5 << "topLayout" << false;
  }
  void layouts() {
    QFETCH(int, id);
    QFETCH(QString, body);
    QFETCH(bool, video);
    QFuture<QVariant> answer;
    QObject* dialog = openNotice(byId(id), &answer);
    QVERIFY(dialog);
    QQuickItem* root = content(dialog);
    QVERIFY(findItem(root, body));

    // The frame: at most 420 wide, 24 from the sides, at most 78 % of the window high.
    const qreal w = dialog->property("width").toReal();
    const qreal h = dialog->property("height").toReal();
    // 420 less 24 on both sides is 372, which is below the 420 limit.
    QCOMPARE(w, 372.0);  // a 420-wide window
    // With a window 860 high the limit is 670.8; the half pixel allows for rounding.
    QVERIFY(h <= _window->height() * 0.78 + 0.5);

    auto* player = findItem(root, QStringLiteral("popupVideo"));
    // Checked both ways: a text-only notice must not build a player at all.
    QCOMPARE(player != nullptr, video);
    if (body == QStringLiteral("sideLayout")) {
      // 46 % of 372 is 171.12 wide. In 16:9 upright that makes 304.2 high, well below the other
      // bound of 670.8 - 82 = 588.8, so the ratio decides here.
      QVERIFY(qAbs(player->width() - w * 0.46) < 0.5);
      QVERIFY2(
          qAbs(player->height() - qMin(w * 0.46 * 16 / 9, _window->height() * 0.78 - 82)) < 0.5,
          qPrintable(QStringLiteral("video %1 x %2").arg(player->width()).arg(player->height())));
    }
    if (body == QStringLiteral("wrapLayout")) {
      // 42 % of 372 - 32 = 340 gives a box 142.8 wide and about 253.9 high.
      const qreal box = (w - 32) * 0.42;
      QVERIFY(qAbs(player->width() - box) < 0.5);
      QVERIFY(qAbs(player->height() - box * 16 / 9) < 0.5);
      auto* flow = findItem(root, QStringLiteral("flowText"));
      QVERIFY(flow);
      // In this layout the title is part of the flowing text, so the code is looked for there and
      // not in a title item.
      QVERIFY(
          flow->property("plainText").toString().startsWith(QStringLiteral("Notice 4 for P3MXYT")));
      QCOMPARE(flow->property("paragraphCount").toInt(), 4);  // title, text, two list items
    }
    if (body == QStringLiteral("topLayout")) {
      auto* title = findItem(root, QStringLiteral("noticeTitle"));
      QVERIFY(title);
      QCOMPARE(title->property("text").toString(), QStringLiteral("Notice %1 for P3MXYT").arg(id));
      // Without a video the title leaves room for the close button.
      const qreal titleRight = title->mapToItem(root, QPointF(title->width(), 0)).x();
      // Title and button are compared in the root's coordinates, since x values are relative to an
      // item's own parent.
      const qreal closeLeft =
          findItem(root, QStringLiteral("closeButton"))->mapToItem(root, QPointF(0, 0)).x();
      if (!video) QVERIFY(titleRight <= closeLeft + 0.5);
    }

    // A click beside the dialog does not close it; "Got it" does.
    QTest::mouseClick(_window, Qt::LeftButton, {}, QPoint(5, 5));
    // That nothing happens cannot be polled for; the pause gives a wrong close time to show itself
    // before the check.
    QTest::qWait(50);
    QVERIFY(!answer.isFinished());
    click(findItem(root, QStringLiteral("gotItButton")));
    WAIT_FOR(answer);
  }

  void closeButtonAndEscapeClose() {
    QFuture<QVariant> answer;
    QObject* dialog = openNotice(byId(1), &answer);
    click(findItem(content(dialog), QStringLiteral("closeButton")));
    WAIT_FOR(answer);

    openNotice(byId(1), &answer);
    // Sent to the window, as a key press from the user would be, so the popup's own handling of
    // Escape is what closes it.
    QTest::keyClick(_window, Qt::Key_Escape);
    WAIT_FOR(answer);

    // By keyboard: Tab reaches "Got it" (named by its text), Space presses it.
    dialog = openNotice(byId(1), &answer);
    auto* gotIt = findItem(content(dialog), QStringLiteral("gotItButton"));
    // Other items may come before the button in the tab order, so up to four presses are allowed;
    // the loop stops as soon as the button has the focus.
    for (int i = 0; i < 4 && !gotIt->hasActiveFocus(); ++i) QTest::keyClick(_window, Qt::Key_Tab);
    QVERIFY(gotIt->hasActiveFocus());
    QCOMPARE(QAccessible::queryAccessibleInterface(gotIt)->text(QAccessible::Name),
             QStringLiteral("Got it"));
    QTest::keyClick(_window, Qt::Key_Space);
    WAIT_FOR(answer);
  }

  // The sample video plays (and loops) offscreen; tap pauses, mute mutes.
  void videoPlays() {
    // An empty keep list clears the folder. Notice 2 was already shown by layouts(), so its video
    // may be cached, and then the checks for streaming below would not hold.
    FileCache::popupVideos().prune({});  // streamed on the first showing
    QFuture<QVariant> answer;
    QObject* dialog = openNotice(byId(2), &answer);
    auto* video = findItem(content(dialog), QStringLiteral("popupVideo"));
    QVERIFY(video);
    QObject* player = video->property("player").value<QObject*>();
    QVERIFY(player);
    QTRY_COMPARE_WITH_TIMEOUT(video->property("playing").toBool(), true, 10000);
    // "playing" is just a state; a position beyond 300 ms shows that the media really moves on.
    QTRY_VERIFY_WITH_TIMEOUT(player->property("position").toLongLong() > 300, 10000);
    QVERIFY(!video->property("failed").toBool());
    QVERIFY(!findItem(video, QStringLiteral("videoSpinner"))->isVisible());
    QCOMPARE(player->property("loops").toInt(), -1);  // MediaPlayer.Infinite
    // Its frames are drawn (the software renderer draws VideoOutput black):
    // the sample's sun at the middle of the picture is bright.
    QVERIFY(findItem(video, QStringLiteral("videoImage"))->isVisible());
    const QPoint middle = video->mapToScene(QPointF(video->width(), video->height()) / 2).toPoint();
    // A black picture has grey value 0 of 255, so 96 is a clear margin. The grab is repeated
    // because the first frames may not be drawn yet.
    QTRY_VERIFY_WITH_TIMEOUT(qGray(_window->grabWindow().pixel(middle)) > 96, 5000);

    // The same area pauses and resumes. The player's state follows later, hence the polling after
    // each click.
    click(findItem(video, QStringLiteral("videoTapArea")));
    QTRY_COMPARE(video->property("playing").toBool(), false);
    QVERIFY(findItem(video, QStringLiteral("videoPausedMark"))->isVisible());
    click(findItem(video, QStringLiteral("videoTapArea")));
    QTRY_COMPARE(video->property("playing").toBool(), true);

    click(findItem(video, QStringLiteral("videoMuteButton")));
    QCOMPARE(video->property("muted").toBool(), true);
    QObject* audio = player->property("audioOutput").value<QObject*>();
    // Muting is seen as volume 0 on the audio output, and unmuting must bring back 0.3.
    QCOMPARE(audio->property("volume").toReal(), 0.0);
    click(findItem(video, QStringLiteral("videoMuteButton")));
    // The volume is kept as a float, and 0.3 as a float is not exactly 0.3 as a double, so an
    // equal comparison would fail.
    QVERIFY(qAbs(audio->property("volume").toReal() - 0.3) < 0.001);

    // Streamed this time; the cache fetched it meanwhile for the next showing.
    const QString address = *byId(2).video;
    QVERIFY(!video->property("fromCache").toBool());
    // The download runs beside the playback and must be complete before the dialog is shown again,
    // or the second showing would stream too.
    QTRY_VERIFY_WITH_TIMEOUT(FileCache::popupVideos().cachedFile(address).has_value(), 15000);
    QMetaObject::invokeMethod(dialog, "close");
    WAIT_FOR(answer);
    dialog = openNotice(byId(2), &answer);
    // The second dialog has items of its own. The pointers to the first one's video and player
    // must not be used any more, so both are looked up again.
    video = findItem(content(dialog), QStringLiteral("popupVideo"));
    QVERIFY(video->property("fromCache").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(video->property("playing").toBool(), true, 10000);

    // The progress bar seeks by keyboard and by a reader's decrease/increase.
    player = video->property("player").value<QObject*>();
    // Leaves room to seek back; at position 0 a decrease could not be seen.
    QTRY_VERIFY_WITH_TIMEOUT(player->property("position").toLongLong() > 300, 10000);
    // Paused first, so that the position changes through seeking alone. While playing it would
    // move forward by itself and hide the effect of the key.
    click(findItem(video, QStringLiteral("videoTapArea")));
    QTRY_COMPARE(video->property("playing").toBool(), false);
    auto* progress = findItem(video, QStringLiteral("videoProgress"));
    // The interface a screen reader would use; its actions reach the progress bar without mouse or
    // key events.
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(progress);
    QCOMPARE(bar->role(), QAccessible::Slider);
    QVERIFY(bar->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::decreaseAction()));
    const qint64 before = player->property("position").toLongLong();
    bar->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    QTRY_VERIFY_WITH_TIMEOUT(player->property("position").toLongLong() < before, 10000);
    // The key press is measured from where the first seek ended, not from the position before it.
    const qint64 back = player->property("position").toLongLong();
    // Key events go to the item with the focus, which the click on the tap area did not give to
    // the bar.
    progress->forceActiveFocus();
    QTest::keyClick(progress->window(), Qt::Key_Right);
    QTRY_VERIFY_WITH_TIMEOUT(player->property("position").toLongLong() > back, 10000);
    QMetaObject::invokeMethod(dialog, "close");
    WAIT_FOR(answer);
  }

  void brokenVideoShowsTheFailureText() {
    QFuture<QVariant> answer;
    QObject* dialog = openNotice(byId(6), &answer);
    auto* video = findItem(content(dialog), QStringLiteral("popupVideo"));
    // The failure is known once the request for the missing file has come back, so it is polled
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(video->property("failed").toBool(), 10000);
    auto* text = findItem(video, QStringLiteral("videoFailedText"));
    QVERIFY(text->isVisible());
    QCOMPARE(text->property("text").toString(), QStringLiteral("Video failed to load"));
    // The rest of the dialog works as usual.
    click(findItem(content(dialog), QStringLiteral("gotItButton")));
    WAIT_FOR(answer);
  }

  void linksOpenTheBrowser() {
    QFuture<QVariant> answer;
    QObject* dialog = openNotice(byId(4), &answer);
    auto* flow = findItem(content(dialog), QStringLiteral("flowText"));
    // The address is taken from the HTML of the content; it must come out unchanged.
    QCOMPARE(flow->property("links").toStringList(), QStringList{"https://docs.example/help"});
    // Find the link on screen and click it.
    QPointF at(-1, -1);
    // Scans the text in steps of 3 pixels, row by row, until linkAt() names a link. The negative x
    // means "not found yet" and ends the outer loop once it is replaced.
    for (int y = 0; y < flow->height() && at.x() < 0; y += 3)
      for (int x = 0; x < flow->width(); x += 3) {
        QString link;
        // The call is resolved at run time by name and argument types, so the integers are passed
        // as qreal. If it did not match, link would stay empty.
        QMetaObject::invokeMethod(flow, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x),
                                  Q_ARG(qreal, y));
        if (!link.isEmpty()) {
          // One pixel further in, so the click does not land on the very edge of the link.
          at = QPointF(x + 1, y + 1);
          break;
        }
      }
    // Fails as well when the scan found nothing, since x is then still -1.
    QVERIFY(at.x() >= flow->property("floatWidth").toReal());  // beside the video
    QTest::mouseClick(_window, Qt::LeftButton, {}, flow->mapToScene(at).toPoint());
    QTRY_COMPARE(_browser.opened, QStringList{"https://docs.example/help"});
    QMetaObject::invokeMethod(dialog, "close");
    WAIT_FOR(answer);
  }

  void updateDialog_data() {
    QTest::addColumn<bool>("forced");
    QTest::newRow("optional") << false;
    QTest::newRow("forced") << true;
  }
  // The optional dialog is opened three times, for Escape, "now" and "later", each with its own
  // answer. The forced one is opened once and has no way for the user to close it.
  void updateDialog() {
    QFETCH(bool, forced);
    AppUpdate u;
    // The part after the plus is not for the user: 1.3.0+7 must appear as v1.3.0.
    u.version = QStringLiteral("1.3.0+7");
    u.downloadUrl = QStringLiteral("https://get.example/velmora");
    u.notes = QStringLiteral("Faster start\n\n Fixes ");
    u.forceUpdate = forced;
    QFuture<QVariant> answer;
    QObject* dialog = openUpdate(u, QStringLiteral("1.2.0"), &answer);
    QVERIFY(dialog);
    QQuickItem* root = content(dialog);
    QCOMPARE(findItem(root, QStringLiteral("updateVersions"))->property("text").toString(),
             QStringLiteral("v1.2.0  →  v1.3.0"));
    QCOMPARE(findItem(root, QStringLiteral("updateLaterButton"))->isVisible(), !forced);
    QCOMPARE(findItem(root, QStringLiteral("updateNotes"))->isVisible(), true);

    // A click beside it never closes it; Escape only an optional update.
    QTest::mouseClick(_window, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::keyClick(_window, Qt::Key_Escape);
    // Gives both events time to act; for the forced dialog the next check is that nothing
    // happened.
    QTest::qWait(50);
    if (forced) {
      QVERIFY(!answer.isFinished());
      // The button opens the download page but leaves the dialog open, so it can be pressed again:
      // the second click below must open the page a second time.
      click(findItem(root, QStringLiteral("updateNowButton")));
      QTRY_COMPARE(_browser.opened, QStringList{"https://get.example/velmora"});
      QTest::qWait(50);
      QVERIFY(!answer.isFinished());  // a forced update stays in front
      click(findItem(root, QStringLiteral("updateNowButton")));
      QTRY_COMPARE(_browser.opened.size(), 2);
      DialogHost::instance().current()->finish();  // only the test can close it
      WAIT_FOR(answer);
      return;
    }
    WAIT_FOR(answer);
    // There are three outcomes to tell apart: an invalid value for a plain close, false for "now"
    // and true for "later".
    QVERIFY(!answer.result().isValid());  // closed without an answer

    dialog = openUpdate(u, QStringLiteral("1.2.0"), &answer);
    click(findItem(content(dialog), QStringLiteral("updateNowButton")));
    WAIT_FOR(answer);
    QCOMPARE(answer.result(), QVariant(false));
    // One entry in all, so closing with Escape above did not open the page.
    QCOMPARE(_browser.opened, QStringList{"https://get.example/velmora"});

    dialog = openUpdate(u, QStringLiteral("1.2.0"), &answer);
    click(findItem(content(dialog), QStringLiteral("updateLaterButton")));
    WAIT_FOR(answer);
    QCOMPARE(answer.result(), QVariant(true));
  }

  // The start-up order on screen: the update prompt first, then the due
  // notices one by one, each shown once the previous one was closed.
  void startUpShowsTheUpdateThenTheNotices() {
    // Earlier dates and skipped versions would suppress dialogs; with an empty store the update
    // and all six notices are due.
    Pref::box()->clear();
    UpdateService updates({QStringLiteral("9.1.0"), QStringLiteral("1"), {}});
    PopupService popups(_device);

    // The notices start when the update prompt has been answered. unwrap() turns the future of a
    // future into a plain one, so run finishes after the last notice and not when the notices
    // begin.
    auto run = updates.checkAndPrompt().then([&] { return popups.showIfNeeded(); }).unwrap();
    QStringList seen;
    // One update and six notices. Each turn must answer its dialog, or the next would not come up.
    for (int i = 0; i < 7; ++i) {
      QTRY_VERIFY(shown() && shown()->property("opened").toBool());
      QObject* dialog = shown();
      // The two kinds of dialog are told apart by objectName and need different buttons.
      if (dialog->objectName() == QStringLiteral("updateDialog")) {
        seen << QStringLiteral("update");
        click(findItem(content(dialog), QStringLiteral("updateLaterButton")));
      } else {
        seen << dialog->property("notice").toMap().value("key").toString();
        click(findItem(content(dialog), QStringLiteral("gotItButton")));
      }
      // Waits until the answered dialog is gone, whether the layer is then empty or already shows
      // the next one; otherwise the same dialog could be counted twice.
      QTRY_VERIFY(shown() != dialog);
    }
    WAIT_FOR(run);
    QCOMPARE(seen, (QStringList{"update", "1_1", "2_1", "3_1", "4_1", "5_1", "6_1"}));
    // "Later" stores the offered version as the first of the parts separated by "|". The
    // comparison leaves out the rest.
    QCOMPARE(Pref::skippedUpdate().value_or(QString()).section('|', 0, 0),
             QStringLiteral("9.1.0+4"));
  }
};

QTEST_MAIN(NoticeDialogsTest)
#include "notice_dialogs_test.moc"
