#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>
#include <QtGlobal>

#include "app/platform/render_loop.h"

namespace render_loop {

namespace {

// GL_RENDERER of a context made in this process, empty without one.
QByteArray currentRenderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  QByteArray renderer(name == nullptr ? "" : name);
  context.doneCurrent();
  return renderer;
}

// GL_RENDERER of the OpenGL the windows would draw with, asked in a child
// process: Mesa's libraries stay mapped once it has made a context (~60 MiB
// resident for llvmpipe). Empty without an answer: no display, no OpenGL,
// nothing within 5 s.
QByteArray rendererName() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (child == 0) {
    // The app itself says what goes wrong with the display; not twice.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    close(fds[0]);
    int argc = 1;
    char name[] = "velmoravpn";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const QByteArray renderer = currentRenderer();
    if (write(fds[1], renderer.constData(), renderer.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  QByteArray renderer;
  bool ended = false;
  const QDeadlineTimer deadline(5000);
  while (!ended && !deadline.hasExpired() && renderer.size() < 1024) {
    pollfd in{fds[0], POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(deadline.remainingTime())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      renderer.append(buffer, n);
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  close(fds[0]);
  if (!ended) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return ended ? renderer : QByteArray();
}

bool softwareBackendRequested() {
  const QByteArray backend = qgetenv("QT_QUICK_BACKEND");
  return backend == "software" || backend == "softwarecontext";
}

}  // namespace

bool choose() {
  bool software = softwareBackendRequested();
  if (!software && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    const bool apiChosen = !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    if (!apiChosen || !qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) {
      if (isSoftwareRenderer(rendererName().constData())) {
        if (apiChosen) {
          qputenv("QSG_RENDER_LOOP", "basic");
        } else {
          QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
          software = true;
        }
      }
    }
  }
  // QVideoFrame::toImage then converts on the CPU instead of making an
  // OpenGL context for it.
  if (software) QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
  return software;
}

}  // namespace render_loop
