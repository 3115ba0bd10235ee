/*
 * Answers image requests: the provider turns the id back into the address and hands it to a
 * Response, which asks the file source for a local path on the UI thread, decodes that file and
 * emits finished(). Failure ends in finished() as well; a non-empty errorString() marks it. A
 * source set with setFileSource() takes the place of the file cache.
 */
#include "app/notices/cached_image.h"

#include "app/base/futures.h"
#include "app/notices/file_cache.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QQuickTextureFactory>

namespace {

// No picture the screens show needs more; a larger one is decoded to this
// on its longer side, so one backend picture cannot hold much memory.
constexpr int kMaxSide = 2048;

CachedImage::FileSource& source() {
  static CachedImage::FileSource s;
  return s;
}

void fromAppImages(const QString& address, std::function<void(std::optional<QString>)> done) {
  whenFinished(FileCache::appImages().get(address), &FileCache::appImages(),
               [done = std::move(done)](const QFuture<std::optional<QString>>& file) {
                 // A future that ended without a result, as a cancelled one does, counts as no
                 // file; result() needs one to be there.
                 done(file.resultCount() > 0 ? file.result() : std::nullopt);
               });
}

class Response : public QQuickImageResponse {
 public:
  Response(const QString& address, const QSize& requested)
      : _address(address), _requested(requested) {
    // The file cache lives on the UI thread; the provider may be called from
    // the image loader thread.
    QPointer<Response> self(this);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, address] {
      // The request may have been dropped before this runs, and again while the file is fetched,
      // so self is tested at each step.
      if (!self) return;
      const CachedImage::FileSource src = CachedImage::fileSource()
                                              ? CachedImage::fileSource()
                                              : CachedImage::FileSource(fromAppImages);
      src(address, [self](std::optional<QString> path) {
        if (!self) return;
        if (!path) return self->_fail();
        self->_load(*path);
      });
    });
  }

  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(_image);
  }
  QString errorString() const override { return _error; }

 private:
  void _fail() {
    _error = CachedImage::errorText(_address);
    emit finished();
  }
  void _load(const QString& path) {
    QImageReader reader;
    reader.setDecideFormatFromContent(true);  // the cached file's name only guesses it
    reader.setFileName(path);
    const QSize size = reader.size();
    // The size is known before decoding, so a 4096 x 1024 picture is decoded straight to 2048 x
    // 512.
    if (size.width() > kMaxSide || size.height() > kMaxSide)
      reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
    if (!reader.read(&_image)) {
      _error = CachedImage::errorText(_address);
    } else if (_requested.isValid() && !_requested.isEmpty()) {
      // Fits the picture inside the requested box: 2048 x 512 asked for at 100 x 100 becomes 100 x
      // 25. With only one side given the request counts as empty and the picture keeps its size.
      _image = _image.scaled(_requested, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    emit finished();
  }

  QString _address;
  QSize _requested;
  QImage _image;
  QString _error;
};

}  // namespace

void CachedImage::setFileSource(FileSource s) { source() = std::move(s); }
const CachedImage::FileSource& CachedImage::fileSource() { return source(); }

QUrl CachedImage::url(const QString& address) {
  // Encoded so that a '?' or '#' in the address does not split the image URL;
  // requestImageResponse() decodes it again.
  return QUrl(QStringLiteral("image://cached/") +
              QString::fromLatin1(QUrl::toPercentEncoding(address)));
}

QQuickImageResponse* CachedImageProvider::requestImageResponse(const QString& id,
                                                               const QSize& requestedSize) {
  return new Response(QUrl::fromPercentEncoding(id.toLatin1()), requestedSize);
}
