/*
 * Draws video frames as plain images in the scene graph. The sink hands each frame to show(),
 * which keeps it as a QImage and requests a repaint; updatePaintNode() then uploads it and places
 * it cropped or fitted. _frameChanged carries the news between the two, so a resize or a crop
 * change moves rectangles without a new texture.
 */
#include "app/notices/video_image.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QVideoFrame>
#include <QVideoSink>

VideoImage::VideoImage(QQuickItem* parent) : QQuickItem(parent), _sink(new QVideoSink(this)) {
  setFlag(ItemHasContents);
  connect(_sink, &QVideoSink::videoFrameChanged, this, &VideoImage::show);
}

bool VideoImage::softwareScene() {
  // What was asked for: graphicsApi() says OpenGL until a window has drawn.
  QString backend = QQuickWindow::sceneGraphBackend();
  if (backend.isEmpty()) backend = qEnvironmentVariable("QT_QUICK_BACKEND");
  return backend == QLatin1String("software") || backend == QLatin1String("softwarecontext");
}

void VideoImage::setCrop(bool crop) {
  if (_crop == crop) return;
  _crop = crop;
  emit cropChanged();
  update();
}

void VideoImage::show(const QVideoFrame& frame) {
  const bool had = hasFrame();
  // An invalid frame clears the image, which removes the picture and turns hasFrame false.
  _frame = frame.isValid() ? frame.toImage() : QImage();
  _frameChanged = true;
  if (had != hasFrame()) emit hasFrameChanged();
  update();
}

QSGNode* VideoImage::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (_frame.isNull() || width() <= 0 || height() <= 0) {
    // Returning null does not free the old node, so it is deleted here.
    delete node;
    _frameChanged = true;
    return nullptr;
  }
  if (node == nullptr) {
    node = window()->createImageNode();
    // With ownership, the node frees the previous texture whenever a new frame replaces it.
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    _frameChanged = true;
  }
  if (_frameChanged) {
    node->setTexture(window()->createTextureFromImage(_frame));
    _frameChanged = false;
  }
  const QSizeF frame = _frame.size();
  const QSizeF box(width(), height());
  if (_crop) {
    // The middle of the frame, with the item's aspect.
    const QSizeF part = box.scaled(frame, Qt::KeepAspectRatio);
    node->setSourceRect(QRectF(
        QPointF((frame.width() - part.width()) / 2, (frame.height() - part.height()) / 2), part));
    node->setRect(QRectF(QPointF(0, 0), box));
  } else {
    // A 1920x1080 frame in a 320x320 item is drawn 320x180 at y = 70.
    const QSizeF shown = frame.scaled(box, Qt::KeepAspectRatio);
    node->setSourceRect(QRectF(QPointF(0, 0), frame));
    node->setRect(QRectF(
        QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown));
  }
  return node;
}
