#include "app/shell/web_view_support.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#ifdef VELMORA_HAS_WEBENGINE
#include <QOpenGLContext>
// QtGui's own (private) setter of QOpenGLContext::globalShareContext().
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
#endif

namespace {
bool& prepared() {
  static bool p = false;
  return p;
}
}  // namespace

WebViewSupport& WebViewSupport::instance() {
  static WebViewSupport* w = new WebViewSupport();
  return *w;
}

void WebViewSupport::initializeBeforeApp(bool softwareScene) {
#ifdef VELMORA_HAS_WEBENGINE
  if (prepared()) return;
  // What Qt WebEngine needs set before the application exists, without
  // loading it: its libraries come with the chat page's QML import, so a run
  // that never opens that page never maps Chromium. On Qt Quick's software
  // renderer it composes pages without OpenGL, but still reads the shared
  // context's format (and crashes without one): it gets a context that is
  // never created, so no OpenGL driver loads.
  if (softwareScene) {
    qAddPreRoutine([] { qt_gl_set_global_share_context(new QOpenGLContext); });
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  prepared() = true;
#else
  Q_UNUSED(softwareScene);
#endif
}

bool WebViewSupport::available() const { return _override.value_or(prepared()); }

void WebViewSupport::setAvailableOverride(std::optional<bool> available) {
  const bool before = this->available();
  _override = available;
  if (before != this->available()) emit availableChanged();
}

bool WebViewSupport::openInBrowser(const QString& address) {
  // Addresses come from the backend: only web pages go to the desktop, never
  // files or other programs' schemes.
  const QUrl url(address);
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return false;
  return QDesktopServices::openUrl(url);
}
