/*
 * Keeps one list of recommended apps and refreshes it from the backend, falling back to the stored
 * answer and then to a fixed list. Lists enter through _show(), which signals only real changes,
 * and leave for QML as maps built by toMap(). _load() is asynchronous: _running holds the future
 * of the load in flight and doubles as the loading flag. A good answer replaces the list, the
 * stored text and the set of images worth caching; a failed one touches neither store nor cache.
 */
#include "app/apps/apps_controller.h"

#include <QDebug>

#include "app/backend/http_call.h"
#include "app/base/app_translations.h"
#include "app/base/config.h"
#include "app/notices/file_cache.h"
#include "app/shell/my_dialogs.h"
#include "app/shell/web_view_support.h"
#include "app/store/pref.h"

namespace {

// Sets a description key rather than a text, so the wording can follow the language; description,
// logo and screenshots keep their defaults.
RecommendApp builtIn(const char* name, const char* key, const char* icon, QList<QColor> colors,
                     const char* web, const char* android, const char* ios) {
  RecommendApp a;
  a.builtIn = true;
  a.name = QString::fromUtf8(name);
  a.descriptionKey = QString::fromUtf8(key);
  a.icon = QString::fromUtf8(icon);
  a.colors = std::move(colors);
  a.webAddress = QString::fromUtf8(web);
  a.androidPackage = QString::fromUtf8(android);
  a.iosAppId = QString::fromUtf8(ios);
  return a;
}

}  // namespace

AppsController::AppsController(QObject* parent) : QObject(parent) {}

const QList<RecommendApp>& AppsController::builtInApps() {
  static const QList<RecommendApp> apps = {
      builtIn("Google", "app_desc_google", "search", {QColor("#4285F4"), QColor("#34A853")},
              "https://www.google.com/", "com.google.android.googlequicksearchbox", "284815942"),
      builtIn("YouTube", "app_desc_youtube", "smart_display", {QColor("#FF0000")},
              "https://www.youtube.com/", "com.google.android.youtube", "544007664"),
      builtIn("ChatGPT", "app_desc_chatgpt", "auto_awesome", {QColor("#10A37F")},
              "https://chatgpt.com/", "com.openai.chatgpt", "6448311069"),
      builtIn("Telegram", "app_desc_telegram", "send", {QColor("#2AABEE"), QColor("#229ED9")},
              "https://telegram.org/", "org.telegram.messenger", "686449807"),
      builtIn("WhatsApp", "app_desc_whatsapp", "call", {QColor("#25D366")},
              "https://www.whatsapp.com/", "com.whatsapp", "310633997"),
      builtIn("X", "app_desc_x", "tag", {QColor("#000000")}, "https://x.com/",
              "com.twitter.android", "333903271"),
      builtIn("Instagram", "app_desc_instagram", "photo_camera",
              {QColor("#F58529"), QColor("#DD2A7B")}, "https://www.instagram.com/",
              "com.instagram.android", "389801252"),
      builtIn("Facebook", "app_desc_facebook", "thumb_up", {QColor("#1877F2")},
              "https://www.facebook.com/", "com.facebook.katana", "284882215"),
      builtIn("TikTok", "app_desc_tiktok", "music_note", {QColor("#25F4EE"), QColor("#FE2C55")},
              "https://www.tiktok.com/", "com.zhiliaoapp.musically", "835599320"),
      builtIn("Discord", "app_desc_discord", "forum", {QColor("#5865F2")}, "https://discord.com/",
              "com.discord", "985746746"),
      builtIn("Spotify", "app_desc_spotify", "graphic_eq", {QColor("#1DB954")},
              "https://open.spotify.com/", "com.spotify.music", "324684580"),
      builtIn("Reddit", "app_desc_reddit", "groups", {QColor("#FF4500")}, "https://www.reddit.com/",
              "com.reddit.frontpage", "1064216828"),
  };
  return apps;
}

QStringList AppsController::imageAddresses(const QList<RecommendApp>& apps) {
  QStringList addresses;
  for (const auto& a : apps) {
    // An app without a logo adds just its screenshots, so positions in the result do not map back
    // to apps.
    if (a.logo) addresses.append(*a.logo);
    addresses.append(a.screenshots);
  }
  return addresses;
}

QVariantMap AppsController::toMap(const RecommendApp& app) {
  QVariantList colors;
  // HexRgb drops any alpha and writes lower case: QColor("#4285F4") becomes "#4285f4".
  for (const auto& c : app.colors) colors.append(c.name(QColor::HexRgb));
  return {{QStringLiteral("name"), app.name},
          {QStringLiteral("description"), app.description},
          {QStringLiteral("descriptionKey"), app.descriptionKey},
          {QStringLiteral("logo"), app.logo.value_or(QString())},
          {QStringLiteral("screenshots"), app.screenshots},
          {QStringLiteral("link"), app.link()},
          {QStringLiteral("builtIn"), app.builtIn},
          {QStringLiteral("icon"), app.icon},
          {QStringLiteral("colors"), colors}};
}

QVariant AppsController::appsVariant() const {
  // An invalid QVariant reads as undefined in QML, which keeps "nothing known yet" apart from a
  // known but empty list.
  if (!_apps) return {};
  QVariantList list;
  for (const auto& a : *_apps) list.append(toMap(a));
  return list;
}

void AppsController::_show(const QList<RecommendApp>& apps) {
  // An empty optional equals no list, so the first list is announced even when it has no entries;
  // an identical reload emits nothing and QML keeps its items.
  if (_apps == apps) return;
  _apps = apps;
  emit appsChanged();
}

QFuture<void> AppsController::_load() {
  if (_running) return *_running;
  // The stored list is read just while none is shown, so a reload never steps back from a newer
  // list to an older one. Text that does not parse leaves _apps unset.
  if (!_apps) {
    if (auto stored = RecommendApp::listFromJson(Pref::recommendAppsJson())) _show(*stored);
  }
  auto promise = http_call::started<void>();
  // Set before the signal, because a handler reading loading() must already see true.
  _running = promise->future();
  emit loadingChanged();
  QNetworkReply* reply =
      _net.get(http_call::request(Config::apiUrl() + QStringLiteral("recommend-apps"), kTimeoutMs));
  http_call::onFinished(reply, this, [this, promise](const http_call::Outcome& o) {
    QString failure;
    // ok() means an HTTP reply arrived, whatever its status: a 404 passes here and is turned down
    // by the status test.
    if (!o.ok()) {
      failure = o.transportError;
    } else if (o.status != 200) {
      failure = QStringLiteral("status %1").arg(o.status);
    } else {
      const QString body = QString::fromUtf8(o.body);
      // Parsing comes first, so a malformed body cannot overwrite the last good one. The raw text
      // is stored, and the next run reads it with the same parser.
      if (auto apps = RecommendApp::listFromJson(body)) {
        _show(*apps);
        Pref::setRecommendAppsJson(body);
        FileCache::appImages().prune(imageAddresses(*apps));
      } else {
        failure = QStringLiteral("bad data");
      }
    }
    if (!failure.isEmpty()) {
      qDebug().noquote() << "recommended apps:" << failure;
      // Reached without a list only if neither the store nor an earlier load gave one. The
      // built-in list is not stored, so it never passes for a backend answer.
      if (!_apps) _show(builtInApps());
    }
    // Cleared before the signal so that loading() is false for its handlers; the promise finishes
    // last, when list and flag are final.
    _running.reset();
    emit loadingChanged();
    promise->finish();
  });
  return promise->future();
}

void AppsController::open(int index) {
  // QML may hold an index from an earlier, longer list, so it is checked against the current one;
  // a stale index does nothing.
  if (!_apps || index < 0 || index >= _apps->size()) return;
  const QString link = _apps->at(index).link();
  // An empty link and a browser that fails to start both fall through to the same message.
  if (!link.isEmpty() && WebViewSupport::instance().openInBrowser(link)) return;
  MyDialogs::error(AppTranslations::tr(QStringLiteral("open_failed")));
}
