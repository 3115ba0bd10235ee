// Renders the splash, the consent dialog, the main screen, the notice
// dialog's layouts and the update dialog in light and dark, English and
// Chinese, into PNG files for review.
// Usage: velmora_screenshots <output folder>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

#include "app/controllers/language_controller.h"
#include "app/helpers/app_clock.h"
#include "app/helpers/app_root.h"
#include "app/helpers/app_theme.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/dialog_host.h"
#include "app/helpers/navigator.h"
#include "app/helpers/pref.h"
#include "app/models/app_update.h"
#include "app/models/popup_notice.h"
#ifdef VELMORA_SAMPLE_VIDEO
#include "tools/backend/sample_video.h"
#endif

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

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

// Shows `component` through DialogHost over the window with `props`, saves a
// picture once it has settled, and closes it again.
bool shootDialog(QQuickWindow* window, const QString& component, const QVariantMap& props, const QString& path) {
  const QFuture<QVariant> answer = DialogHost::instance().show(component, props);
  QTest::qWait(700);  // the fade, and a video frame or two
  const bool ok = save(window, path);
  if (DialogRequest* shown = DialogHost::instance().current()) shown->finish();
  const bool closed = QTest::qWaitFor([&] { return answer.isFinished(); }, 2000);
  QTest::qWait(250);
  if (!closed) std::fprintf(stderr, "%s did not close\n", qPrintable(component));
  return ok;
}

struct NoticeShot {
  const char* name;
  const char* layout;
  bool video;
};

PopupNotice sampleNotice(const QString& lan, const NoticeShot& shot, const QString& videoUrl) {
  PopupNotice n;
  n.id = 1;
  n.layout = QString::fromLatin1(shot.layout);
  if (shot.video) n.video = videoUrl;
  if (lan == QStringLiteral("zh")) {
    n.title = QStringLiteral("东京新增高速节点");
    n.content = QStringLiteral(
        "<p>我们在<span style=\"color:#F2BF45\">东京</span>和<i>大阪</i>新增了<b>四个服务器</b>。</p>"
        "<ul><li>亚洲延迟更低</li><li>带宽提升一倍</li><li>同一账号，无需更新</li></ul>"
        "<p>您的设备码：<b>{{tjm_code}}</b>，详情见<a href=\"https://velmora.example/terms\">服务条款</a>。</p>");
  } else {
    n.title = QStringLiteral("Faster servers in Tokyo");
    n.content = QStringLiteral(
        "<p>We added <b>four new servers</b> in <span style=\"color:#F2BF45\">Tokyo</span> and <i>Osaka</i>.</p>"
        "<ul><li>Lower latency across Asia</li><li>Twice the bandwidth</li><li>Same account, nothing to update</li></ul>"
        "<p>Your device code is <b>{{tjm_code}}</b>. Read the <a href=\"https://velmora.example/terms\">service "
        "terms</a>.</p>");
  }
  return n;
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  QTemporaryDir media;
  QString videoUrl = QStringLiteral("https://velmora.example/no-video.mp4");
#ifdef VELMORA_SAMPLE_VIDEO
  {
    QFile f(media.filePath(QStringLiteral("notice-sample.avi")));
    const std::string bytes = backend::SampleVideo();
    if (f.open(QIODevice::WriteOnly) && f.write(bytes.data(), static_cast<qint64>(bytes.size())) > 0) {
      videoUrl = QUrl::fromLocalFile(f.fileName()).toString();
    }
  }
#endif
  bool ok = true;
  for (const QString lan : {QStringLiteral("en"), QStringLiteral("zh")}) {
    for (const bool dark : {false, true}) {
      QTemporaryDir store;
      Pref::initializeStore(store.path());
      Pref::setLan(lan);
      Pref::setIsDarkMode(dark);
      AppTheme::instance().setSystemDarkOverride(dark);
      AppClock::instance().setManual(true);
      AppRoot::prepare();
      const QString tag = lan + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      {
        QQmlApplicationEngine engine;
        AppRoot::registerQml(&engine);
        engine.load(AppRoot::rootUrl());
        if (engine.rootObjects().isEmpty()) return 1;
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        AppClock::instance().advance(900);
        ok = save(window, out.filePath(QStringLiteral("splash-%1.png").arg(tag))) && ok;
        AppClock::instance().advance(600);
        QTest::qWait(400);  // the dialog's own fade
        ok = save(window, out.filePath(QStringLiteral("consent-%1.png").arg(tag))) && ok;
        if (auto* agree = window->findChild<QQuickItem*>(QStringLiteral("agreeButton"))) {
          QMetaObject::invokeMethod(agree, "clicked");
        }
        QTest::qWait(500);
        ok = save(window, out.filePath(QStringLiteral("main-%1.png").arg(tag))) && ok;

        const NoticeShot notices[] = {{"notice-text", "top", false},
                                      {"notice-top", "top", true},
                                      {"notice-side", "side", true},
                                      {"notice-wrap", "wrap", true}};
        for (const NoticeShot& shot : notices) {
          const QVariantMap props{{"notice", sampleNotice(lan, shot, videoUrl).toVariant(QStringLiteral("P3MXYT"))}};
          ok = shootDialog(window, QStringLiteral("PopupDialog"), props,
                           out.filePath(QStringLiteral("%1-%2.png").arg(QLatin1String(shot.name), tag))) &&
               ok;
        }
        for (const bool forced : {false, true}) {
          AppUpdate u;
          u.version = QStringLiteral("1.3.0+12");
          u.downloadUrl = QStringLiteral("https://velmora.example/download");
          u.notes = lan == QStringLiteral("zh") ? QStringLiteral("连接启动更快\n通知支持视频\n修复 KDE 代理设置问题")
                                                : QStringLiteral("Faster connection start\nNotices with video\nFixes "
                                                                 "for proxy settings on KDE");
          u.forceUpdate = forced;
          const QVariantMap props{{"update", u.toVariant()}, {"currentVersion", QStringLiteral("1.2.0")}};
          ok = shootDialog(window, QStringLiteral("UpdateDialog"), props,
                           out.filePath(QStringLiteral("%1-%2.png")
                                            .arg(forced ? QStringLiteral("update-forced") : QStringLiteral("update"),
                                                 tag))) &&
               ok;
        }
        Navigator::instance().setViewAttached(false);
      }
      Navigator::instance().reset();
      ControllerRegistry::instance().reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      Pref::closeStore();
    }
  }
  return ok ? 0 : 1;
}
