#pragma once
// Images by web address through the app's file cache: QML uses
//   Image { source: CachedImage.url(address) }   // "image://cached/<address>"
// Two uses of one address share the image cache entry (the URL is the
// identity). The file comes from FileCache::appImages() (or the source a
// test installs); when there is no file, loading fails with "图片下载失败: "
// and the address. A picture larger than 2048 px on a side is decoded to
// 2048 on its longer side.

#include <QQuickAsyncImageProvider>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class CachedImage : public QObject {
  Q_OBJECT
 public:
  // Asks for the local file of `address`; must call `done` exactly once, on
  // the UI thread, with the path or nullopt.
  using FileSource =
      std::function<void(const QString& address, std::function<void(std::optional<QString>)> done)>;

  explicit CachedImage(QObject* parent = nullptr) : QObject(parent) {}
  static void setFileSource(FileSource source);
  static const FileSource& fileSource();

  Q_INVOKABLE static QUrl url(const QString& address);
  static QString errorText(const QString& address) {
    return QStringLiteral("图片下载失败: ") + address;
  }
};

class CachedImageProvider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};
