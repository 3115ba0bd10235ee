#pragma once
// A download cache keyed by web address: one folder per cache below the
// app's per-user data folder, one file per address.
//
// Two caches exist for the whole run:
//   FileCache::popupVideos()  folder "popup_videos"  notice videos
//   FileCache::appImages()    folder "app_images"    logos and screenshots of
//                                                    recommended apps (QML reads
//                                                    them through CachedImage)
//
// Contract:
// - A cached file is named fileName(address): the MD5 of the address (32
//   lowercase hex digits) plus the extension of its path when that is at most
//   5 characters with the dot (".mp4", ".jpeg"); no extension otherwise.
// - A download writes "<name>.part" and renames it to "<name>" only when the
//   whole body arrived with status 200. A failed download deletes its ".part";
//   a ".part" left by a killed run is never returned by cachedFile() and is
//   replaced by the next download. So a file that cachedFile() returns is
//   always complete.
// - Requests for an address whose download is running share that download.
// - Only http and https addresses are downloaded; anything else yields no file.
// - A file may have at most maxBytes(): a reply announcing more is not
//   fetched, one sending more is cut off, and a body shorter or longer than
//   its announced length fails; like any failed download, nothing is kept.
// - Everything runs on the UI thread; the futures finish there. Wait on them
//   with whenFinished() (app/base/futures.h), never with
//   waitForFinished(), and not with QFuture::then(): one download's future is
//   shared by every caller, and a QFuture keeps only one continuation.
//
// Apps screen:
//   FileCache::appImages().prune(allLogosAndScreenshots);  // after a good load
//   Image { source: CachedImage.url(address) }             // reads through get()

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QNetworkAccessManager;

class FileCache : public QObject {
  Q_OBJECT
 public:
  static FileCache& popupVideos();
  static FileCache& appImages();

  // Notice videos and app pictures: far above a real one, small enough for
  // the user's disk.
  static constexpr qint64 kMaxVideoBytes = 256 * 1024 * 1024;
  static constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;

  explicit FileCache(QString folderName, qint64 maxBytes = kMaxImageBytes,
                     QObject* parent = nullptr);

  qint64 maxBytes() const { return _maxBytes; }

  // The folder every cache lives in: the per-user app data folder unless one
  // was set (tests, screenshots). Setting it forgets the made folders.
  static void setBaseFolder(const QString& folder);
  static QString baseFolder();

  QString folderName() const { return _folderName; }

  // The cache's folder, made with its parents on first use; none when it
  // cannot be made.
  std::optional<QString> _cacheDir();

  // The complete cached file of `address` (at least one byte), or none.
  std::optional<QString> cachedFile(const QString& address);

  // Joins the running download of `address` or starts one. The future
  // finishes when it has ended, whatever the outcome; errors stay inside.
  QFuture<void> download(const QString& address);
  bool isDownloading(const QString& address) const { return _pending.contains(address); }

  // cachedFile, else download and look again.
  QFuture<std::optional<QString>> get(const QString& address);

  // Deletes every file of the folder that none of `addresses` uses (a
  // ".part" is kept while its address is listed). Subfolders are left alone.
  void prune(const QStringList& addresses);

  static QString fileName(const QString& address);

 private:
  // Fetches `address` into the cache; calls `done` once it has ended.
  void _download(const QString& address, std::function<void()> done);

  QString _folderName;
  qint64 _maxBytes;
  std::optional<QString> _dir;
  QHash<QString, QFuture<void>> _pending;
  QNetworkAccessManager* _net = nullptr;
};
