// Renders the app's screens in light and dark, English and Chinese, into PNG
// files for review: splash, consent, home (disconnected, connecting,
// connected with traffic, china mode), locations (proxy and China tabs, the
// Psiphon list) and the other tabs. The catalogue comes from the reference
// backend (tools/backend) on loopback; the connection states are posed by a
// stand-in that only holds the state the screens draw.
// Usage: velmora_screenshots <output folder>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/controllers/main_controller.h"
#include "app/helpers/app_clock.h"
#include "app/helpers/app_root.h"
#include "app/helpers/app_theme.h"
#include "app/helpers/config.h"
#include "app/helpers/controller_registry.h"
#include "app/helpers/navigator.h"
#include "app/helpers/pref.h"
#include "app/services/api_services.h"
#include "app/tests/backend_process.h"
#include "app/tests/quick_find.h"

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

// The connection state the home screen reads, posed for the pictures.
class PosedConnection : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString vpnState MEMBER vpnState NOTIFY changed)
  Q_PROPERTY(QVariant status MEMBER status NOTIFY changed)

 public:
  QString vpnState = QStringLiteral("disconnected");
  QVariant status;

  void pose(const QString& state, const QVariant& traffic = {}) {
    vpnState = state;
    status = traffic;
    emit changed();
  }
  Q_INVOKABLE QString getFileSizeString(double bytes) const {
    static const char* units[] = {" B/s", " Kb/s", " Mb/s", " Gb/s", " Tb/s"};
    if (bytes <= 0) return QStringLiteral("0 B/s");
    const int i = std::min(4, static_cast<int>(std::floor(std::log(bytes) / std::log(1024.0))));
    return QString::number(std::round(bytes / std::pow(1024.0, i))) + QLatin1String(units[i]);
  }

 signals:
  void changed();
};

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

QQuickItem* find(QQuickWindow* w, const QString& name) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return findItem(top, name);
}

QJsonObject seed() {
  QJsonArray servers;
  int id = 1;
  const QList<std::pair<QString, QString>> places = {
      {"JP", "Japan Tokyo"},       {"JP", "Japan Osaka"},        {"US", "United States Los Angeles"},
      {"US", "United States New York"}, {"SG", "Singapore Singapore"}, {"DE", "Germany Frankfurt"},
      {"GB", "Britain London"},    {"KR", "Korea Seoul"},        {"FR", "France Paris"},
      {"NL", "Netherlands Amsterdam"}, {"CA", "Canada Toronto"}, {"AU", "Australia Sydney"},
      {"HK", "HongKong HongKong"}, {"CN", "China Shanghai"}};
  for (const auto& [code, names] : places) {
    QJsonObject s = BackendProcess::server(id, QStringLiteral("203.0.113.%1").arg(id), code);
    s.insert("country_names", names);
    if (code == QLatin1String("CN")) s.insert("is_china", 1);
    servers.append(s);
    ++id;
  }
  QJsonObject root = BackendProcess::seed(servers, {{"name", "Velmora"}, {"hide_china", 0}, {"hide_recent", 0}});
  QJsonObject psiphon = root.value("psiphon_config").toObject();
  psiphon.insert("servers", QJsonArray{QJsonObject{{"country", "US"}, {"country_name", "United States"}},
                                       QJsonObject{{"country", "JP"}, {"country_name", "Japan"}},
                                       QJsonObject{{"country", "SG"}, {"country_name", "Singapore"}},
                                       QJsonObject{{"country", "DE"}, {"country_name", "Germany"}}});
  root.insert("psiphon_config", psiphon);
  return root;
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
  BackendProcess backend;
  if (!backend.start(seed())) {
    std::fprintf(stderr, "cannot start the reference backend\n");
    return 1;
  }
  Config::setHostOverride(backend.base());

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
      auto* posed = ControllerRegistry::instance().putPermanent(new PosedConnection, QStringLiteral("HomeController"));
      const QString tag = lan + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      auto shot = [&](QQuickWindow* w, const QString& name) {
        ok = save(w, out.filePath(QStringLiteral("%1-%2.png").arg(name, tag))) && ok;
      };
      {
        QQmlApplicationEngine engine;
        AppRoot::registerQml(&engine);
        engine.load(AppRoot::rootUrl());
        if (engine.rootObjects().isEmpty()) return 1;
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        AppClock::instance().advance(900);
        shot(window, QStringLiteral("splash"));
        AppClock::instance().advance(600);
        QTest::qWait(400);  // the dialog's own fade
        shot(window, QStringLiteral("consent"));
        if (auto* agree = window->findChild<QQuickItem*>(QStringLiteral("agreeButton"))) {
          QMetaObject::invokeMethod(agree, "clicked");
        }
        QTest::qWait(500);
        auto* apis = ControllerRegistry::instance().find<APIs>();
        for (int i = 0; i < 100 && !(apis && !apis->servers().isEmpty() && !apis->loading()); ++i) {
          QTest::qWait(50);
          apis = ControllerRegistry::instance().find<APIs>();
        }
        if (!apis || apis->servers().isEmpty()) {
          std::fprintf(stderr, "the catalogue did not load\n");
          return 1;
        }
        // Two servers used before, the first of them selected.
        Pref::setRecentServers(apis->servers().mid(2, 2));
        Pref::setVpn(apis->servers().at(2));
        shot(window, QStringLiteral("home-disconnected"));
        posed->pose(QStringLiteral("connecting"));
        shot(window, QStringLiteral("home-connecting"));
        posed->pose(QStringLiteral("connected"),
                    QVariantMap{{"duration", "00:12:34"}, {"byteIn", "48234496"}, {"byteOut", "3355443"}});
        shot(window, QStringLiteral("home-connected"));
        if (auto* body = find(window, QStringLiteral("homeBody"))) {
          body->setProperty("contentY", body->property("contentHeight").toDouble() - body->height());
          shot(window, QStringLiteral("home-connected-bottom"));
          body->setProperty("contentY", 0);
        }
        posed->pose(QStringLiteral("disconnected"));

        auto* mc = ControllerRegistry::instance().find<MainController>();
        mc->changeTab(MainController::Locations);
        QTest::qWait(300);
        if (auto* screen = find(window, QStringLiteral("locationScreen"))) {
          QMetaObject::invokeMethod(screen, "toggle", Q_ARG(QVariant, QStringLiteral("JP")));
          QTest::qWait(400);
          shot(window, QStringLiteral("locations-proxy"));
          screen->setProperty("tab", 1);
          QTest::qWait(400);
          shot(window, QStringLiteral("locations-china"));
          screen->setProperty("tab", 0);
        }
        Pref::setVpnMode(QStringLiteral("china"));
        Pref::setPsiphonRegion(QStringLiteral("JP"));
        QTest::qWait(300);
        shot(window, QStringLiteral("locations-psiphon"));
        mc->changeTab(MainController::Connect);
        posed->pose(QStringLiteral("connected"),
                    QVariantMap{{"duration", "01:02:03"}, {"byteIn", "1048576"}, {"byteOut", "1536"}});
        shot(window, QStringLiteral("home-china"));
        posed->pose(QStringLiteral("disconnected"));
        Pref::setVpnMode(QStringLiteral("international"));
        mc->changeTab(MainController::Apps);
        QTest::qWait(200);
        shot(window, QStringLiteral("tab-apps"));
        mc->changeTab(MainController::Me);
        QTest::qWait(200);
        shot(window, QStringLiteral("tab-me"));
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

#include "screenshots.moc"
