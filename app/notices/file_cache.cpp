/*
 * Stores downloads in one folder per cache under names derived from the address, so the disk
 * itself says what is cached. get() answers from there or waits for download(), which shares one
 * transfer among callers asking for the same address. _download() writes to a ".part" file and
 * moves it into place only after its checks. No error travels through the futures: download()
 * finishes either way, and get() looks at the disk again to tell success from failure.
 */
#include "app/notices/file_cache.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <filesystem>
#include <memory>

#include "app/backend/http_call.h"
#include "app/base/futures.h"

namespace {

// How long a download may wait for its reply to begin (and, once it flows,
// for the next bytes); a body that keeps coming has no time limit.
constexpr int kDownloadWaitMs = 20000;

QString& baseOverride() {
  static QString folder;
  return folder;
}

QList<FileCache*>& allCaches() {
  static QList<FileCache*> caches;
  return caches;
}

// Replaces `target` when it exists.
bool moveInto(const QString& from, const QString& target) {
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(from.toStdWString()),
                          std::filesystem::path(target.toStdWString()), ec);
  if (!ec) return true;
  // QFile::rename() refuses an existing target, unlike the call above, so the target is removed
  // first.
  QFile::remove(target);
  return QFile::rename(from, target);
}

}  // namespace

FileCache& FileCache::popupVideos() {
  static FileCache* c = new FileCache(QStringLiteral("popup_videos"), kMaxVideoBytes);
  return *c;
}

FileCache& FileCache::appImages() {
  static FileCache* c = new FileCache(QStringLiteral("app_images"), kMaxImageBytes);
  return *c;
}

FileCache::FileCache(QString folderName, qint64 maxBytes, QObject* parent)
    : QObject(parent),
      _folderName(std::move(folderName)),
      _maxBytes(maxBytes),
      _net(new QNetworkAccessManager(this)) {
  allCaches().append(this);
  connect(this, &QObject::destroyed, [this] { allCaches().removeAll(this); });
}

void FileCache::setBaseFolder(const QString& folder) {
  baseOverride() = folder;
  // Forgets the resolved folders, so each cache makes its own under the new base on next use;
  // files in the old place stay there.
  for (FileCache* c : allCaches()) c->_dir.reset();
}

QString FileCache::baseFolder() {
  if (!baseOverride().isEmpty()) return baseOverride();
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::optional<QString> FileCache::_cacheDir() {
  // Made again if someone removed it while the app runs.
  if (_dir && QFileInfo::exists(*_dir)) return _dir;
  const QString base = baseFolder();
  if (base.isEmpty()) return std::nullopt;
  const QString dir = QDir(base).filePath(_folderName);
  if (!QDir().mkpath(dir)) {
    qWarning().noquote() << "file cache: cannot make" << dir;
    return std::nullopt;
  }
  _dir = dir;
  return _dir;
}

// The hash covers the whole address, the extension comes from its path alone: "/a/pic.png?v=2" and
// "/a/pic.png?v=3" give two names, both ending in ".png".
QString FileCache::fileName(const QString& address) {
  const QString digest = QString::fromLatin1(
      QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Md5).toHex());
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) return digest;
  const QString path = url.path();
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return digest;
  const QString ext = path.mid(dot);
  // Letters and digits only: the extension becomes part of a file name, so a
  // folder ("/v1.2/x") or a character Windows refuses never gets into it.
  static const QRegularExpression plain(QStringLiteral("^\\.[A-Za-z0-9]{1,4}$"));
  if (!plain.match(ext).hasMatch()) return digest;
  return digest + ext;
}

std::optional<QString> FileCache::cachedFile(const QString& address) {
  const auto dir = _cacheDir();
  if (!dir) return std::nullopt;
  const QFileInfo info(QDir(*dir).filePath(fileName(address)));
  // An empty file counts as missing, so it is fetched again.
  if (!info.isFile() || info.size() < 1) return std::nullopt;
  return info.absoluteFilePath();
}

QFuture<void> FileCache::download(const QString& address) {
  if (auto it = _pending.constFind(address); it != _pending.cend()) return *it;
  auto promise = http_call::started<void>();
  QFuture<void> future = promise->future();
  // Entered before _download(), which may call its callback at once; an entry made afterwards
  // would then never be removed, and later calls would get that finished future.
  _pending.insert(address, future);
  _download(address, [this, address, promise] {
    // Removed before finish(), so that whoever reacts to the future can start a fresh download.
    _pending.remove(address);
    promise->finish();
  });
  return future;
}

QFuture<std::optional<QString>> FileCache::get(const QString& address) {
  if (auto file = cachedFile(address)) return QtFuture::makeReadyFuture(file);
  auto promise = http_call::started<std::optional<QString>>();
  whenFinished(download(address), this, [this, address, promise](const QFuture<void>&) {
    promise->addResult(cachedFile(address));
    promise->finish();
  });
  return promise->future();
}

void FileCache::_download(const QString& address, std::function<void()> done) {
  if (cachedFile(address)) return done();
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const auto dir = _cacheDir();
  if (!dir || !url.isValid() ||
      (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
    return done();
  }
  const QString target = QDir(*dir).filePath(fileName(address));
  const QString partial = target + QStringLiteral(".part");

  QNetworkRequest req(url);
  req.setTransferTimeout(kDownloadWaitMs);
  QNetworkReply* reply = _net->get(req);
  // Limits what the reply holds in memory, so the body has to be read off as it arrives.
  reply->setReadBufferSize(http_call::kReadBufferBytes);
  auto file = std::make_shared<QFile>(partial);
  // Shared by the three handlers and set before abort(), which emits finished() itself: that
  // handler must already see the failure.
  auto failed = std::make_shared<bool>(false);

  auto status = [reply] {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  };
  // Writes what has arrived (unbuffered, so the ".part" grows as it comes);
  // false when it cannot.
  auto take = [reply, file]() -> bool {
    // Opened when there is first something to take; Truncate drops what an earlier attempt left,
    // so nothing is resumed.
    if (!file->isOpen() &&
        !file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
      qWarning().noquote() << "file cache: cannot write" << file->fileName() << file->errorString();
      return false;
    }
    const QByteArray bytes = reply->readAll();
    return bytes.isEmpty() || file->write(bytes) == bytes.size();
  };

  const qint64 maxBytes = _maxBytes;
  // Counts bytes not yet written too: with a limit of 100, 80 on disk and 30 waiting are refused
  // before the write. Exactly 100 passes.
  auto tooLarge = [reply, file, maxBytes] {
    return http_call::announcedLength(reply) > maxBytes ||
           file->size() + reply->bytesAvailable() > maxBytes;
  };
  connect(reply, &QNetworkReply::metaDataChanged, this, [reply, failed, tooLarge, address] {
    if (*failed || !tooLarge()) return;
    qWarning().noquote() << "file cache:" << address << "is larger than the cache takes";
    *failed = true;
    reply->abort();
  });
  connect(reply, &QNetworkReply::readyRead, this, [reply, take, failed, status, tooLarge] {
    if (*failed) return;
    // The body is still drained, because with the bounded buffer an unread one could stall the
    // transfer.
    if (status() != 200) {
      reply->readAll();  // an error page: nothing is written
      return;
    }
    if (tooLarge() || !take()) {
      *failed = true;
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this,
          [reply, file, failed, status, take, tooLarge, target, partial, done] {
            // take() stands last, so the remaining bytes are written only when the other checks
            // have passed.
            bool ok = !*failed && reply->error() == QNetworkReply::NoError && status() == 200 &&
                      !tooLarge() && take();
            const qint64 announced = http_call::announcedLength(reply);
            // With 500 bytes announced, 480 on disk are rejected; without an announced length any
            // non-empty file will do.
            if (ok) ok = file->size() > 0 && (announced < 0 || file->size() == announced);
            // Closed before the move, as Windows does not normally rename a file that is still
            // open.
            file->close();
            if (ok) ok = moveInto(partial, target);
            if (!ok) QFile::remove(partial);
            reply->deleteLater();
            // Comes last, so that the finished file is already in place when waiting callers look
            // for it.
            done();
          });
}

// Works on file names, since the addresses cannot be read back from them. An empty list keeps
// nothing.
void FileCache::prune(const QStringList& addresses) {
  const auto dir = _cacheDir();
  if (!dir) return;
  QSet<QString> keep;
  for (const auto& a : addresses) keep.insert(fileName(a));
  const QString partSuffix = QStringLiteral(".part");
  const QFileInfoList entries =
      QDir(*dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (keep.contains(name)) continue;
    // "x.png.part" without its last five characters is "x.png", so the partial file of a kept
    // address stays and its download can finish.
    if (name.endsWith(partSuffix) && keep.contains(name.chopped(partSuffix.size()))) continue;
    if (!QFile::remove(entry.absoluteFilePath())) return;  // the rest is left for the next prune
  }
}
