#pragma once
// A notice video's picture for Qt Quick's software renderer, which draws
// VideoOutput black: a MediaPlayer's videoOutput, each frame converted to an
// image on the CPU and drawn as one. With `crop` it covers the item (the
// middle of the frame), else it fits inside, centred. Where Qt Quick draws
// on the GPU, VideoOutput stays the faster choice.

#include <QImage>
#include <QQuickItem>

class QVideoFrame;
class QVideoSink;

class VideoImage : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY cropChanged)
  Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
  // Whether Qt Quick draws in software (the whole app, from start to end),
  // known before the item is in a window.
  Q_PROPERTY(bool softwareScene READ softwareScene CONSTANT)

 public:
  explicit VideoImage(QQuickItem* parent = nullptr);

  // What MediaPlayer (QMediaPlayer::setVideoOutput) asks its output for.
  Q_INVOKABLE QVideoSink* videoSink() const { return _sink; }

  bool crop() const { return _crop; }
  void setCrop(bool crop);
  bool hasFrame() const { return !_frame.isNull(); }
  static bool softwareScene();

 signals:
  void cropChanged();
  void hasFrameChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  void show(const QVideoFrame& frame);

  QVideoSink* _sink;
  QImage _frame;
  bool _crop = false;
  bool _frameChanged = false;
};
