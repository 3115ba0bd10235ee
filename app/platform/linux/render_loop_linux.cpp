#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QString>
#include <QtGlobal>

#include "app/platform/render_loop.h"

namespace render_loop {

namespace {

// GL_RENDERER of the OpenGL the windows will draw with, empty without one
// (the offscreen platform, no driver).
QByteArray rendererName() {
  QOpenGLContext own;
  QOpenGLContext* context = QOpenGLContext::globalShareContext();
  if (context == nullptr) {
    if (!own.create()) return {};
    context = &own;
  }
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.create();
  if (!surface.isValid() || !context->makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  QByteArray renderer(name == nullptr ? "" : name);
  context->doneCurrent();
  return renderer;
}

}  // namespace

void choose() {
  if (qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) return;
  // Qt Quick's software renderer has no render thread to drop.
  if (qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")) return;
  if (isSoftwareRenderer(rendererName().constData())) qputenv("QSG_RENDER_LOOP", "basic");
}

}  // namespace render_loop
