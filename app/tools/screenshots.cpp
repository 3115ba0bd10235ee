// Renders the app's screens in light and dark, English and Chinese, into PNG
// files for review: splash, consent, home (disconnected, connecting,
// connected with traffic, china mode), locations (proxy and China tabs, the
// Psiphon list, the local proxy to set by hand where the system proxy could
// not be set), the other tabs, the connection report, the chat page
// (loaded, and failed), the notice dialog's layouts and the update
// dialog, and the Me tab signed out and in with its dialogs and the account
// screens, and the tray icon's pictures. The catalogue comes from the reference
// backend (tools/backend) on loopback; the connection controller is the real
// one, over scripted tunnel programs that say the events of each state.
// Usage: velmora_screenshots <output folder>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/app_root.h"
#include "app/apps/apps_controller.h"
#include "app/backend/app_update.h"
#include "app/backend/popup_notice.h"
#include "app/base/app_clock.h"
#include "app/base/config.h"
#include "app/base/network_status.h"
#include "app/catalogue/api_services.h"
#include "app/connection/home_controller.h"
#include "app/connection/process_vpn_backend.h"
#include "app/connection/vpn_diag_log.h"
#include "app/desktop/tray_icon.h"
#include "app/home/main_controller.h"
#include "app/notices/file_cache.h"
#include "app/platform/render_loop.h"
#include "app/shell/app_theme.h"
#include "app/shell/controller_scopes.h"
#include "app/shell/dialog_host.h"
#include "app/shell/navigator.h"
#include "app/shell/web_view_support.h"
#include "app/store/pref.h"
#include "app/tests/backend_process.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/quick_find.h"
#include "app/tests/support/scripted_child.h"

namespace {

// Lets the event loop run for at least 300 ms (20 times 15), then grabs and writes the window.
// Paths written go to standard output. A failure is printed and returned, so the caller can carry
// on with the other pictures and fail at the end.
bool save(QQuickWindow* w, const QString& path) {
  for (int i = 0; i < 20; ++i) QTest::qWait(15);  // let animations settle a frame or two
  const QImage img = w->grabWindow();
  if (img.isNull() || !img.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// Climbs to the topmost item first, so the search covers the whole tree of the window. Callers
// test the result for null and leave out the pictures that depend on it.
QQuickItem* find(QQuickWindow* w, const QString& name) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return findItem(top, name);
}

// Builds the data the reference backend serves: servers, recommended apps, the answer for the
// network test and the Psiphon countries. It runs before the backend starts, so nothing in it can
// depend on the backend's address.
QJsonObject seed() {
  QJsonArray servers;
  int id = 1;
  // The order matters to main(), which selects the server at index 2 and stores two from there as
  // recent ones: the two in the United States, as long as the catalogue keeps this order.
  // Countries listed twice give the location list a group with several entries.
  const QList<std::pair<QString, QString>> places = {{"JP", "Japan Tokyo"},
                                                     {"JP", "Japan Osaka"},
                                                     {"US", "United States Los Angeles"},
                                                     {"US", "United States New York"},
                                                     {"SG", "Singapore Singapore"},
                                                     {"DE", "Germany Frankfurt"},
                                                     {"GB", "Britain London"},
                                                     {"KR", "Korea Seoul"},
                                                     {"FR", "France Paris"},
                                                     {"NL", "Netherlands Amsterdam"},
                                                     {"CA", "Canada Toronto"},
                                                     {"AU", "Australia Sydney"},
                                                     {"HK", "HongKong HongKong"},
                                                     {"CN", "China Shanghai"}};
  for (const auto& [code, names] : places) {
    QJsonObject s = BackendProcess::server(id, QStringLiteral("203.0.113.%1").arg(id), code);
    s.insert("country_names", names);
    // The one server marked this way gives the China tab something to show.
    if (code == QLatin1String("CN")) s.insert("is_china", 1);
    servers.append(s);
    ++id;
  }
  QJsonObject root =
      BackendProcess::seed(servers, {{"name", "Velmora"}, {"hide_china", 0}, {"hide_recent", 0}});
  // {base} is left in the links, as the backend's address is not known yet. The three apps differ
  // on purpose in what they carry: a website with four screenshots, an iOS link with two, and one
  // without logo or screenshots.
  root.insert("recommend_apps", QJsonDocument::fromJson(R"([
    {"name": "Velmora News", "description": "World news without the blocks, in your language",
     "logo": "{base}/media/apps/news-logo.png", "website_url": "https://example.com/news",
     "screenshots": ["{base}/media/apps/news-1.png", "{base}/media/apps/news-2.png", "{base}/media/apps/news-3.png",
                     "{base}/media/apps/news-4.png"]},
    {"name": "Stream Box", "description": "Films and series from around the world",
     "logo": "{base}/media/apps/stream-logo.png", "ios_url": "https://example.com/stream/ios",
     "screenshots": ["{base}/media/apps/stream-1.png", "{base}/media/apps/stream-2.png"]},
    {"name": "Example", "description": "An example site to try through the tunnel", "website_url": "https://example.com/"}
  ])")
                                    .array());
  root.insert("ip_details", QJsonObject{{"default", QJsonObject{{"isp", "Velmora Networks"},
                                                                {"country", "Japan"},
                                                                {"regionName", "Tokyo"},
                                                                {"city", "Shibuya"},
                                                                {"zip", "150-0002"},
                                                                {"timezone", "Asia/Tokyo"}}}});
  // toObject() returns a copy, so the extended object has to be inserted again below. Starting
  // from the existing one keeps its other keys.
  QJsonObject psiphon = root.value("psiphon_config").toObject();
  psiphon.insert("servers",
                 QJsonArray{QJsonObject{{"country", "US"}, {"country_name", "United States"}},
                            QJsonObject{{"country", "JP"}, {"country_name", "Japan"}},
                            QJsonObject{{"country", "SG"}, {"country_name", "Singapore"}},
                            QJsonObject{{"country", "DE"}, {"country_name", "Germany"}}});
  root.insert("psiphon_config", psiphon);
  return root;
}

// The visible item of that name, or a dialog of that name held by one.
QObject* named(QQuickItem* from, const QString& name) {
  // A hidden item ends the search of its whole branch, so a covered screen cannot answer for a
  // visible one with the same object name.
  if (!from->isVisible()) return nullptr;
  if (from->objectName() == name) return from;
  // Qt Quick Controls dialogs are not items and do not appear among childItems(); they are found
  // as QObject children of the item that declares them. Only direct children are asked, because
  // deeper ones are reached by the recursion with its own visibility check. A dialog is found
  // while closed too, which is what lets invoke() open it.
  if (auto* held = from->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return held;
  for (auto* child : from->childItems())
    if (auto* hit = named(child, name)) return hit;
  return nullptr;
}

// Calls a method or emits a signal without arguments: "clicked" runs a button's handlers without a
// mouse event, and "open" and "close" work on dialogs. When nothing visible has the name, nothing
// happens and no error is reported.
void invoke(QQuickWindow* w, const char* name, const char* method) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  if (auto* obj = named(top, QLatin1String(name))) QMetaObject::invokeMethod(obj, method);
}

void scrollToEnd(QQuickWindow* w, const char* name) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  if (auto* flick = named(top, QLatin1String(name))) {
    // With a content height of 1200 in a view of 900 the end is 300. Content shorter than the view
    // gives a negative number, which the line below raises to 0.
    const double end =
        flick->property("contentHeight").toDouble() - flick->property("height").toDouble();
    flick->setProperty("contentY", std::max(0.0, end));
  }
}

// Real time for transitions, independent of the app's manual clock. Together with the wait inside
// save() a picture is taken at least 750 ms after the last action.
void settle() { QTest::qWait(450); }

// The Me tab signed out and in, its dialogs, and the account screens.
bool accountScreens(QQuickWindow* w, const QDir& out, const QString& tag) {
  bool ok = true;
  auto shot = [&](const QString& name) {
    settle();
    // save() stands before && so it still runs when an earlier picture has failed; with the
    // operands swapped one failure would suppress all later pictures.
    ok = save(w, out.filePath(QStringLiteral("%1-%2.png").arg(name, tag))) && ok;
  };
  auto& nav = Navigator::instance();
  // Fills in the contact details and the share text that the Me tab's entries draw on.
  Pref::setSettingsData({{"name", "Velmora"},
                         {"share", "Try Velmora"},
                         {"telegram", "https://t.me/velmora"},
                         {"whatsapp", "https://wa.me/1"},
                         {"email1", "help@velmora.test"},
                         {"customer_service_url", ""}});
  if (auto* mc = ControllerScopes::instance().find<MainController>())
    mc->changeTab(MainController::Me);
  shot(QStringLiteral("me-signed-out"));
  nav.push(AppScreens::SignIn);
  shot(QStringLiteral("sign-in"));
  // The form was just pushed and nothing was typed, so the click brings up its messages for empty
  // fields.
  invoke(w, "signInButton", "clicked");
  shot(QStringLiteral("sign-in-errors"));
  nav.push(AppScreens::SignUp);
  shot(QStringLiteral("sign-up"));
  nav.pop();
  // The sign-up screen was popped before this push, so two pops after the picture remove this
  // screen and the sign-in screen and leave the Me tab.
  nav.push(AppScreens::ForgotPassword);
  shot(QStringLiteral("forgot-password"));
  nav.pop();
  nav.pop();
  nav.push(AppScreens::Account);
  shot(QStringLiteral("account-signed-out"));
  nav.pop();

  // Signing in is done by storing the user's data directly, without a request to the backend. The
  // null image shows the case of a user without a picture.
  Pref::setUserData({{"id", "42"},
                     {"name", "Ada Lovelace"},
                     {"email", "ada.lovelace@velmora.test"},
                     {"image", QJsonValue::Null}});
  // 3 hours and 25 minutes in seconds, 12300.
  Pref::setTotalConnectionTime(3 * 3600 + 25 * 60);
  // 1572864 times 1024 bytes is 1.5 GiB, a value that does not fall on a whole unit.
  Pref::setTotalDataUsage(1572864LL * 1024);
  Pref::setVpnData({{"country_code", "jp"}});
  shot(QStringLiteral("me-signed-in"));
  scrollToEnd(w, "mineFlick");
  shot(QStringLiteral("me-signed-in-end"));
  invoke(w, "languageDialog", "open");
  shot(QStringLiteral("me-language-dialog"));
  invoke(w, "languageDialog", "close");
  invoke(w, "themeDialog", "open");
  shot(QStringLiteral("me-theme-dialog"));
  invoke(w, "themeDialog", "close");
  invoke(w, "logoutAlert", "open");
  shot(QStringLiteral("me-logout-alert"));
  invoke(w, "logoutAlert", "close");
  invoke(w, "contactSheet", "open");
  shot(QStringLiteral("me-contact-sheet"));
  invoke(w, "contactSheet", "close");
  // The other closings are followed by a shot that settles first. Here a new screen comes next, so
  // the sheet gets its time to fade before the push.
  settle();
  // This screen and the profile form stay on the stack at the end; main() resets the navigator
  // after the pass.
  nav.push(AppScreens::Account);
  shot(QStringLiteral("account"));
  nav.push(AppScreens::ProfileUpdate);
  shot(QStringLiteral("profile-update"));
  invoke(w, "updateButton", "clicked");
  shot(QStringLiteral("profile-update-errors"));
  return ok;
}

// Shows `component` through DialogHost over the window with `props`, saves a
// picture once it has settled, and closes it again.
bool shootDialog(QQuickWindow* window, const QString& component, const QVariantMap& props,
                 const QString& path) {
  // The future finishes when the dialog's request is finished, which is done from here after the
  // picture, as no one is there to press a button.
  const QFuture<QVariant> answer = DialogHost::instance().show(component, props);
  QTest::qWait(700);  // the fade, and a video frame or two
  const bool ok = save(window, path);
  if (DialogRequest* shown = DialogHost::instance().current()) shown->finish();
  // Waits for the request to end so the next dialog does not meet this one. A dialog that fails to
  // close is only reported on standard error; the result speaks of the picture alone.
  const bool closed = QTest::qWaitFor([&] { return answer.isFinished(); }, 2000);
  QTest::qWait(250);
  if (!closed) std::fprintf(stderr, "%s did not close\n", qPrintable(component));
  return ok;
}

// name becomes the first part of the picture's file name, layout goes into the notice unchanged,
// and video decides whether the sample film is attached.
struct NoticeShot {
  const char* name;
  const char* layout;
  bool video;
};

// The text brings together what a notice may contain: bold, italics, colour, a list, a link and
// the {{tjm_code}} mark. The mark is left in place here; the caller passes a sample code to
// toVariant().
PopupNotice sampleNotice(const QString& lan, const NoticeShot& shot, const QString& videoUrl) {
  PopupNotice n;
  n.id = 1;
  n.layout = QString::fromLatin1(shot.layout);
  if (shot.video) n.video = videoUrl;
  if (lan == QStringLiteral("zh")) {
    n.title = QStringLiteral("东京新增高速节点");
    n.content = QStringLiteral(
        "<p>我们在<span "
        "style=\"color:#F2BF45\">东京</span>和<i>大阪</i>新增了<b>四个服务器</b>。</p>"
        "<ul><li>亚洲延迟更低</li><li>带宽提升一倍</li><li>同一账号，无需更新</li></ul>"
        "<p>您的设备码：<b>{{tjm_code}}</b>，详情见<a "
        "href=\"https://velmora.example/terms\">服务条款</a>。</p>");
  } else {
    n.title = QStringLiteral("Faster servers in Tokyo");
    n.content = QStringLiteral(
        "<p>We added <b>four new servers</b> in <span style=\"color:#F2BF45\">Tokyo</span> and "
        "<i>Osaka</i>.</p>"
        "<ul><li>Lower latency across Asia</li><li>Twice the bandwidth</li><li>Same account, "
        "nothing to update</li></ul>"
        "<p>Your device code is <b>{{tjm_code}}</b>. Read the <a "
        "href=\"https://velmora.example/terms\">service "
        "terms</a>.</p>");
  }
  return n;
}

// The notice layouts with the backend's sample video, and the update dialog
// optional and forced.
bool shootNoticesAndUpdates(QQuickWindow* window, const QDir& out, const QString& lan,
                            const QString& tag, const QString& videoUrl) {
  bool ok = true;
  // The first entry shares the layout "top" with the second and differs only in having no video,
  // which gives the picture of a text-only notice.
  const NoticeShot notices[] = {{"notice-text", "top", false},
                                {"notice-top", "top", true},
                                {"notice-side", "side", true},
                                {"notice-wrap", "wrap", true}};
  for (const NoticeShot& shot : notices) {
    const QVariantMap props{
        {"notice", sampleNotice(lan, shot, videoUrl).toVariant(QStringLiteral("P3MXYT"))}};
    ok =
        shootDialog(window, QStringLiteral("PopupDialog"), props,
                    out.filePath(QStringLiteral("%1-%2.png").arg(QLatin1String(shot.name), tag))) &&
        ok;
  }
  for (const bool forced : {false, true}) {
    AppUpdate u;
    // Newer than the currentVersion of 1.2.0 passed below, and with a build number to show how the
    // dialog deals with one.
    u.version = QStringLiteral("1.3.0+12");
    u.downloadUrl = QStringLiteral("https://velmora.example/download");
    u.notes =
        lan == QStringLiteral("zh")
            ? QStringLiteral("连接启动更快\n通知支持视频\n修复 KDE 代理设置问题")
            : QStringLiteral(
                  "Faster connection start\nNotices with video\nFixes for proxy settings on KDE");
    u.forceUpdate = forced;
    const QVariantMap props{{"update", u.toVariant()}, {"currentVersion", QStringLiteral("1.2.0")}};
    const QString name = forced ? QStringLiteral("update-forced") : QStringLiteral("update");
    ok = shootDialog(window, QStringLiteral("UpdateDialog"), props,
                     out.filePath(QStringLiteral("%1-%2.png").arg(name, tag))) &&
         ok;
  }
  return ok;
}

// The tray icon in each state, as large as a window list shows it and as
// small as a panel does, on a light and on a dark panel.
bool shootTrayPictures(const QString& path) {
  const QList<ConnectionState> states = {ConnectionStates::Disconnected,
                                         ConnectionStates::Connecting, ConnectionStates::Connected,
                                         ConnectionStates::Reconnecting};
  constexpr int kCell = 80;
  // Four states of 80 pixels make 320 across, and two sizes on two panel colours make four rows,
  // 320 down. The image starts with undefined contents; that is harmless because the loops fill
  // each of the four rows over its full width.
  QImage strip(kCell * states.size(), kCell * 4, QImage::Format_ARGB32);
  QPainter p(&strip);
  int row = 0;
  for (const int size : {64, 22}) {
    for (const QColor panel : {QColor(0xEC, 0xEF, 0xF5), QColor(0x10, 0x12, 0x17)}) {
      p.fillRect(0, row * kCell, strip.width(), kCell, panel);
      for (int i = 0; i < states.size(); ++i) {
        const QPixmap picture = TrayIcon::picture(states[i]).pixmap(size);
        // Centres the picture in its cell: the margin is (80 - 64) / 2 = 8 pixels for the large
        // size and (80 - 22) / 2 = 29 for the small one.
        p.drawPixmap(i * kCell + (kCell - size) / 2, row * kCell + (kCell - size) / 2, picture);
      }
      ++row;
    }
  }
  p.end();
  if (!strip.save(path)) return false;
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The app's renderer, so the pictures show what it draws.
  WebViewSupport::initializeBeforeApp(render_loop::choose());
  QGuiApplication app(argc, argv);
  // Never the desktop's secret store: these runs use throw-away stores.
  qputenv("VELMORA_SECRET_STORE", "file");
  // Exit status 2 stands for wrong use, 1 for a failed start or at least one picture that could
  // not be written.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  BackendProcess backend;
  if (!backend.start(seed())) {
    std::fprintf(stderr, "cannot start the reference backend\n");
    return 1;
  }
  // Sends the app's requests to the backend on loopback, which started above and has told its
  // address by now.
  Config::setHostOverride(backend.base());
  // Holds the program files, the file cache, the log and the proxy backup. It is shared by all
  // four passes, while the Pref store gets a folder of its own in each.
  QTemporaryDir programs;
  FileCache::setBaseFolder(programs.filePath(QStringLiteral("cache")));
  VpnDiagLog::setPath(programs.filePath(QStringLiteral("vpn.log")));
  // Empty files are enough: the launcher wants the programs to be present, and the scripted
  // launcher takes the place of running them.
  for (bool psiphon : {false, true}) {
    QFile f(QDir(programs.path()).filePath(ProcessVpnBackend::programName(psiphon)));
    f.open(QIODevice::WriteOnly);
  }
  // Kept in a variable of its own because a pass later makes its writes fail.
  auto proxyStore = std::make_shared<MemoryProxyStore>();
  // Each pass builds its launcher from a copy of these parts, and the copies share one SystemProxy
  // and one store. A pass must therefore leave both as it found them.
  const VpnProcesses::Parts programParts{
      programs.path(), ScriptedChild::launcher(),
      std::make_shared<SystemProxy>(proxyStore,
                                    programs.filePath("proxy_backup.json").toStdString()),
      programs.filePath(QStringLiteral("psiphon"))};
  // Reports the network as present whatever the state of this machine, so no picture shows the app
  // offline.
  NetworkStatus::setOverride([] { return true; });
  // The n-th scripted program (once started) says one event line.
  auto say = [](int n, const QByteArray& line) {
    // Waits up to 2 seconds, since a program starts some time after connectToVpn() returns. If it
    // does not come, or its entry is null, the line is dropped and the picture shows the state
    // before it.
    for (int i = 0; i < 100 && ScriptedChild::started().size() < n; ++i) QTest::qWait(20);
    if (ScriptedChild::started().size() >= n && ScriptedChild::started().at(n - 1))
      ScriptedChild::started().at(n - 1)->say(line);
  };

  bool ok = shootTrayPictures(out.filePath(QStringLiteral("tray-icons.png")));
  // Four passes, each a complete start and end of the app, with tags from en-light to zh-dark in
  // the file names.
  for (const QString lan : {QStringLiteral("en"), QStringLiteral("zh")}) {
    for (const bool dark : {false, true}) {
      // A new store for each pass makes the app start as if for the first time, which is why the
      // consent dialog comes up again.
      QTemporaryDir store;
      Pref::initializeStore(store.path());
      Pref::setLan(lan);
      Pref::setIsDarkMode(dark);
      // The system's setting is made to agree with the stored one, so the desktop this runs on has
      // no say in the colours.
      AppTheme::instance().setSystemDarkOverride(dark);
      // Holds the app's time still, so the splash stays until advance() moves past it and
      // durations come out the same in each run.
      AppClock::instance().setManual(true);
      auto processes = std::make_shared<VpnProcesses>(programParts);
      AppRoot::prepare({processes, {}});
      const QString tag = lan + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      auto shot = [&](QQuickWindow* w, const QString& name) {
        ok = save(w, out.filePath(QStringLiteral("%1-%2.png").arg(name, tag))) && ok;
      };
      {
        // The engine lives in an inner block so that it and its window are destroyed before the
        // navigator, the controllers and the store are reset below.
        QQmlApplicationEngine engine;
        AppRoot::registerQml(&engine);
        engine.load(AppRoot::rootUrl());
        if (engine.rootObjects().isEmpty()) return 1;
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        AppClock::instance().advance(900);
        shot(window, QStringLiteral("splash"));
        // 900 ms and now 600 ms make 1500 ms of app time: the splash is still there at the first
        // mark and has given way to the consent dialog at the second.
        AppClock::instance().advance(600);
        QTest::qWait(400);  // the dialog's own fade
        shot(window, QStringLiteral("consent"));
        if (auto* agree = window->findChild<QQuickItem*>(QStringLiteral("agreeButton"))) {
          QMetaObject::invokeMethod(agree, "clicked");
        }
        QTest::qWait(500);
        auto* apis = ControllerScopes::instance().find<APIs>();
        // Waits up to 5 seconds for a loaded list. The controller is looked up again in each round
        // because it may not exist yet at the first.
        for (int i = 0; i < 100 && !(apis && !apis->servers().isEmpty() && !apis->loading()); ++i) {
          QTest::qWait(50);
          apis = ControllerScopes::instance().find<APIs>();
        }
        // Ends the run here, as the code below takes servers by index and needs at least three of
        // them.
        if (!apis || apis->servers().isEmpty()) {
          std::fprintf(stderr, "the catalogue did not load\n");
          return 1;
        }
        // Two servers used before, the first of them selected.
        Pref::setRecentServers(apis->servers().mid(2, 2));
        auto* home = ControllerScopes::instance().get<HomeController>();
        home->setSelectedServer(apis->servers().at(2));
        shot(window, QStringLiteral("home-disconnected"));
        // Starts the first scripted program of this pass. It says nothing until the connecting
        // picture is taken, so the app stays in that state.
        home->connectToVpn(home->selectedServer());
        shot(window, QStringLiteral("home-connecting"));
        say(1, R"({"event":"state","state":"connected"})");
        // 754 seconds, shown as 12 min 34 s. The counts that follow are 46 MiB in and about 3.2
        // MiB out.
        AppClock::instance().advance(754000);
        say(1, R"({"event":"bytes","in":48234496,"out":3355443})");
        shot(window, QStringLiteral("home-connected"));
        if (auto* body = find(window, QStringLiteral("homeBody"))) {
          body->setProperty("contentY",
                            body->property("contentHeight").toDouble() - body->height());
          shot(window, QStringLiteral("home-connected-bottom"));
          // Back to the top, so later pictures of this page start from there.
          body->setProperty("contentY", 0);
        }
        // Ends the first program. The next connect starts another one, which is addressed as
        // number 2.
        home->disConnect();

        auto* mc = ControllerScopes::instance().find<MainController>();
        mc->changeTab(MainController::Locations);
        QTest::qWait(300);
        if (auto* screen = find(window, QStringLiteral("locationScreen"))) {
          // Unfolds the group of Japan with its two servers. A QML function takes untyped
          // parameters as QVariant, so the argument has to be wrapped to match.
          QMetaObject::invokeMethod(screen, "toggle", Q_ARG(QVariant, QStringLiteral("JP")));
          QTest::qWait(400);
          shot(window, QStringLiteral("locations-proxy"));
          screen->setProperty("tab", 1);
          QTest::qWait(400);
          shot(window, QStringLiteral("locations-china"));
          screen->setProperty("tab", 0);
        }
        // The Locations tab is still open and changes to the Psiphon list with the mode. JP,
        // chosen next, is one of the four countries in the seed.
        home->switchMode(VpnModes::china);
        Pref::setPsiphonRegion(QStringLiteral("JP"));
        QTest::qWait(300);
        shot(window, QStringLiteral("locations-psiphon"));
        mc->changeTab(MainController::Connect);
        home->connectToVpn(home->selectedServer());
        say(2, R"({"event":"state","state":"connected"})");
        // 3723 seconds are 1 h 2 min 3 s, a duration with hours. The counts, 1 MiB and 1.5 KiB,
        // show two different units side by side.
        AppClock::instance().advance(3723000);
        say(2, R"({"event":"bytes","in":1048576,"out":1536})");
        shot(window, QStringLiteral("home-china"));
        home->disConnect();
        home->switchMode(VpnModes::international);
        // Settings that refuse the change: the local proxy to set by hand.
        proxyStore->failWrites = true;
        home->connectToVpn(home->selectedServer());
        // The first two programs did not send this event. Here it is needed: it carries the
        // address that the launcher tries to set, fails to set, and the page then shows for
        // setting by hand.
        say(3, R"({"event":"listening","addr":"127.0.0.1:43127"})");
        say(3, R"({"event":"state","state":"connected"})");
        say(3, R"({"event":"bytes","in":2097152,"out":65536})");
        processes->waitForProxy();
        // The failed write is over after waitForProxy(), but the controller may hear of it a
        // little later, so it is polled for up to 2 seconds.
        for (int i = 0; i < 100 && home->manualProxy().isEmpty(); ++i) QTest::qWait(20);
        auto* body = find(window, QStringLiteral("homeBody"));
        auto* panel = find(window, QStringLiteral("connectionPanel"));
        if (body && panel) {
          QTest::qWait(100);  // laid out with the new part
          // The flickable's contentItem is the part that moves. A position mapped to it does not
          // depend on how far the page is scrolled, so it can serve as the new contentY.
          auto* content = body->property("contentItem").value<QQuickItem*>();
          const double end =
              body->property("contentHeight").toDouble() - body->property("height").toDouble();
          // Puts the panel 24 pixels below the top edge, within the scroll range: a panel at 500
          // would ask for 476, and with an end of 300 the page stops at 300.
          body->setProperty("contentY",
                            std::clamp(panel->mapToItem(content, {0, 0}).y() - 24, 0.0, end));
          shot(window, QStringLiteral("home-manual-proxy"));
          body->setProperty("contentY", 0);
        }
        home->disConnect();
        // The store is shared with the passes that follow, whose earlier pictures need working
        // proxy settings.
        proxyStore->failWrites = false;
        mc->changeTab(MainController::Apps);
        // The controller comes into being with the tab, so the wait covers both its creation and
        // its loading, up to 5 seconds.
        for (int i = 0;
             i < 100 && !(ControllerScopes::instance().find<AppsController>() &&
                          !ControllerScopes::instance().find<AppsController>()->loading());
             ++i)
          QTest::qWait(50);
        QTest::qWait(1500);  // logos and screenshots through the file cache
        shot(window, QStringLiteral("tab-apps"));
        if (auto* apps = ControllerScopes::instance().find<AppsController>();
            apps && apps->apps()) {
          // The gallery gets at most three pictures of the first app and opens at index 1, not at
          // the first.
          const QStringList shots = apps->apps()->first().screenshots.mid(0, 3);
          ok = shootDialog(window, QStringLiteral("ImageGallery"),
                           {{"images", shots}, {"startIndex", 1}},
                           out.filePath(QStringLiteral("apps-gallery-%1.png").arg(tag))) &&
               ok;
        }
        mc->changeTab(MainController::Me);
        QTest::qWait(200);
        shot(window, QStringLiteral("tab-me"));

        Navigator::instance().push(AppScreens::NetworkTest);
        // Waits up to 5 seconds for the address details. If they do not arrive, the picture is
        // taken all the same.
        for (int i = 0; i < 100 && !(apis->ipDetails().country.size() > 0); ++i) QTest::qWait(50);
        QTest::qWait(400);
        shot(window, QStringLiteral("network-test"));
        Navigator::instance().pop();
        QTest::qWait(400);
        // The chat page, then one that cannot load (nothing listens on port 9).
        for (const auto& [name, address] :
             {std::pair{QStringLiteral("customer-service"), backend.base() + "/customer-service"},
              std::pair{QStringLiteral("customer-service-failed"),
                        QStringLiteral("http://127.0.0.1:9/")}}) {
          Navigator::instance().push(AppScreens::CustomerService, {{"url", address}});
          QQuickItem* screen = nullptr;
          // Waits up to 10 seconds for the screen to exist and its progress to reach 100. The item
          // is looked up anew in each round because it appears some time after the push.
          for (int i = 0;
               i < 200 && !((screen = find(window, QStringLiteral("customerServiceScreen"))) &&
                            screen->property("progress").toInt() == 100);
               ++i)
            QTest::qWait(50);
          QTest::qWait(600);
          shot(window, name);
          Navigator::instance().pop();
          QTest::qWait(400);
        }
        mc->changeTab(MainController::Connect);
        QTest::qWait(200);
        ok = shootNoticesAndUpdates(window, out, lan, tag,
                                    backend.base() + QStringLiteral("/media/notice-sample.avi")) &&
             ok;

        // The built-in apps: no stored list and no backend; the appearance
        // switch rebuilds the tab with a fresh list.
        ControllerScopes::instance().remove<AppsController>();
        Pref::setRecommendAppsJson(QString());
        Config::setHostOverride(QStringLiteral("http://127.0.0.1:9"));
        mc->changeTab(MainController::Apps);
        // Switching there and back rebuilds the tab twice and ends in the appearance of this pass,
        // so the file tag stays true.
        AppTheme::instance().setDarkMode(!dark);
        AppTheme::instance().setDarkMode(dark);
        for (int i = 0; i < 100 && !(ControllerScopes::instance().find<AppsController>() &&
                                     ControllerScopes::instance().find<AppsController>()->apps());
             ++i)
          QTest::qWait(50);
        QTest::qWait(400);
        shot(window, QStringLiteral("apps-built-in"));
        // The account screens below and the next pass need the backend again.
        Config::setHostOverride(backend.base());
        // A narrow, tall window for the account screens. It goes away with the engine, so the next
        // pass is back at the normal size.
        window->resize(420, 980);
        ok = accountScreens(window, out, tag) && ok;
        // Said while the window still exists, so the navigator no longer counts on a view when the
        // engine is destroyed at the end of this block.
        Navigator::instance().setViewAttached(false);
      }
      Navigator::instance().reset();
      ControllerScopes::instance().reset();
      // Carries out pending deleteLater() calls now, while the launcher and the store still exist;
      // no event loop of exec() runs here that would do it.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // The same order as in the launcher's tests: stop, let the proxy change finish, then give
      // the children up to 2 seconds to end.
      processes->stop();
      processes->waitForProxy();
      for (int i = 0; i < 100 && processes->childrenRunning() > 0; ++i) QTest::qWait(20);
      // Restarts the count, so say(1, ...) in the next pass means that pass's first program.
      ScriptedChild::started().clear();
      // Closed before its temporary folder is removed at the end of this scope and before the next
      // pass opens another store.
      Pref::closeStore();
    }
  }
  return ok ? 0 : 1;
}
