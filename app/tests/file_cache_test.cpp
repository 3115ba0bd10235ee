// The download cache: file names, ".part" then rename, failed and
// interrupted downloads, prune, and one download per address.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include "app/notices/file_cache.h"
#include "app/tests/support/tiny_http.h"

namespace {

// A file that cannot be opened reads as empty, so comparing it with the expected bytes fails the
// test.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file is closed when f goes out of scope, so the bytes are on disk by the time the caller
// looks at them.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// This is a macro because a timeout returns from the function it is written in; inside a helper it
// would end the helper and not the test.
#define WAIT_FOR(f) QTRY_VERIFY_WITH_TIMEOUT((f).isFinished(), 10000)

}  // namespace

// Each test gets an emptied cache folder, a new cache and its own local HTTP server. Tests choose
// what the server answers for a path, ask the cache for that address, then compare the returned
// future, the files in the folder and the number of requests the server saw. Replies can be held
// open, which makes the state in the middle of a download visible.
class FileCacheTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _base;
  std::unique_ptr<FileCache> _cache;
  std::unique_ptr<TinyHttp> _http;

  QString dir() { return _cache->_cacheDir().value_or(QString()); }
  // Uses the cache's own naming, so tests can find or plant files where the cache looks for them.
  // Some tests write here before any download, so the folder must exist by then.
  QString target(const QString& address) {
    return QDir(dir()).filePath(FileCache::fileName(address));
  }

 private slots:
  void init() {
    FileCache::setBaseFolder(_base.path());
    // Files from the previous test are removed before the new cache is built, so it cannot find
    // them.
    QDir(_base.filePath(QStringLiteral("test_cache"))).removeRecursively();
    _cache = std::make_unique<FileCache>(QStringLiteral("test_cache"));
    _http = std::make_unique<TinyHttp>();
    QVERIFY(_http->listen());
  }
  void cleanup() {
    _cache.reset();
    _http.reset();
  }

  void fileNames_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("extension");
    QTest::newRow("mp4") << "https://cdn.example/v/intro.mp4"
                         << ".mp4";
    // The query is not part of the extension, and neither is the fragment in the next row.
    QTest::newRow("jpeg") << "https://cdn.example/a.jpeg?size=2"
                          << ".jpeg";
    QTest::newRow("webp") << "https://cdn.example/logo.webp#x"
                          << ".webp";
    QTest::newRow("long extension dropped") << "https://cdn.example/clip.reallylong"
                                            << "";
    QTest::newRow("no dot") << "https://cdn.example/video"
                            << "";
    QTest::newRow("dot in a folder only") << "https://cdn.example/v1.2/video"
                                          << "";
    QTest::newRow("unparsable") << "http://exa mple.com/x.mp4"
                                << "";
    // The escape %3A stands for a colon, so the decoded extension holds more than letters and
    // digits and is dropped.
    QTest::newRow("odd characters dropped") << "https://cdn.example/x.m%3Ap4"
                                            << "";
  }
  void fileNames() {
    QFETCH(QString, address);
    QFETCH(QString, extension);
    const QString name = FileCache::fileName(address);
    QCOMPARE(name, FileCache::fileName(address));
    // The name is 32 hex digits plus the extension, so ".mp4" gives 36 characters. For rows
    // without an extension this is the check that counts, since endsWith is true for an empty
    // string.
    QCOMPARE(name.size(), 32 + extension.size());
    QVERIFY(name.endsWith(extension));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}")).match(name).hasMatch());
  }

  void namesDifferByExtension() {
    QVERIFY(FileCache::fileName(QStringLiteral("https://a.example/x.mp4")) !=
            FileCache::fileName(QStringLiteral("https://a.example/x.mp")));
  }

  // The body goes to "<name>.part"; the name itself appears only once complete.
  void downloadWritesPartThenRenames() {
    const QByteArray body(64 * 1024, 'v');
    QPointer<QTcpSocket> held;
    _http->route(QStringLiteral("/held.mp4"), [&](QTcpSocket* s) {
      // The header announces all 65536 bytes but just 1000 follow, so the download stays open
      // until the test sends the rest.
      s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body.left(1000));
      held = s;
    });
    const QString address = _http->url(QStringLiteral("/held.mp4"));
    auto future = _cache->get(address);
    // QFileInfo remembers what it read, so a new one is built on each try to see the file grow.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target(address) + ".part").size() >= 1000, 5000);
    QVERIFY(!QFile::exists(target(address)));
    QVERIFY(!_cache->cachedFile(address));
    QVERIFY(_cache->isDownloading(address));

    QVERIFY(held);
    // Sends the remaining 64536 bytes, which completes the announced length and lets the rename
    // happen.
    TinyHttp::finishReply(held, body.mid(1000));
    WAIT_FOR(future);
    QCOMPARE(future.result(),
             std::optional<QString>(QFileInfo(target(address)).absoluteFilePath()));
    QCOMPARE(readAll(target(address)), body);
    QVERIFY(!QFile::exists(target(address) + ".part"));
    QVERIFY(!_cache->isDownloading(address));

    // A second request is served from disk.
    auto again = _cache->get(address);
    // The future is finished as soon as get() returns, without the event loop running, and the
    // request count below stays at 1.
    QVERIFY(again.isFinished());
    QCOMPARE(_http->count(QStringLiteral("/held.mp4")), 1);
  }

  // Failures leave nothing that looks complete, and the next request tries again.
  void failedDownloadLeavesNothingAndIsRetried_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("connection cut mid-body") << "cut";
    QTest::newRow("status 404") << "404";
    QTest::newRow("announced length over the cap") << "large";
    QTest::newRow("body over the cap, length not announced") << "large unannounced";
  }
  void failedDownloadLeavesNothingAndIsRetried() {
    QFETCH(QString, failure);
    constexpr qint64 kCap = 6000;
    // Replaces the cache from init() with one that has a 6000 byte cap on the same folder. The
    // good body of 5000 bytes fits under it, while the streamed one of 600000 does not.
    _cache = std::make_unique<FileCache>(QStringLiteral("test_cache"), kCap);
    const QByteArray body(5000, 'x');
    const QString path = QStringLiteral("/clip.mp4");
    if (failure == QLatin1String("cut")) {
      _http->route(path, TinyHttp::cutOff(body, 3000));
    } else if (failure == QLatin1String("404")) {
      _http->route(path, TinyHttp::status(404));
    } else {
      // The last argument decides whether the length is announced. With it the cache can refuse
      // from the header; without it the cache has to count the bytes as they arrive.
      _http->route(path, TinyHttp::stream(kCap * 100, failure == QLatin1String("large")));
    }
    const QString address = _http->url(path);
    auto first = _cache->get(address);
    WAIT_FOR(first);
    // A failure arrives as a finished future holding no path, so callers check the value and not
    // an error.
    QCOMPARE(first.result(), std::nullopt);
    QVERIFY(!QFile::exists(target(address)));
    QVERIFY(!QFile::exists(target(address) + ".part"));

    _http->route(path, TinyHttp::ok(body));
    auto second = _cache->get(address);
    WAIT_FOR(second);
    QVERIFY(second.result().has_value());
    QCOMPARE(readAll(*second.result()), body);
    // Two requests in total show that the failure was not remembered: the second get() went back
    // to the server.
    QCOMPARE(_http->count(path), 2);
  }

  // A ".part" left by a killed run is not a cached file, survives a prune
  // while its address is listed, and is replaced by the next download.
  void partLeftByAKilledRun() {
    const QString address = _http->url(QStringLiteral("/left.mp4"));
    writeFile(target(address) + ".part", "half a video");
    QVERIFY(!_cache->cachedFile(address));
    _cache->prune({address});
    QVERIFY(QFile::exists(target(address) + ".part"));

    _http->route(QStringLiteral("/left.mp4"), TinyHttp::ok("the whole video"));
    auto f = _cache->get(address);
    WAIT_FOR(f);
    // The content must be exactly the new body. Bytes kept from the old ".part", as in a resumed
    // download, would show up here.
    QCOMPARE(readAll(target(address)), QByteArray("the whole video"));
    QVERIFY(!QFile::exists(target(address) + ".part"));
  }

  void emptyFileIsNotCached() {
    const QString address = QStringLiteral("https://cdn.example/empty.png");
    // The file has the right final name, so its size of zero is the one thing that can rule it
    // out.
    writeFile(target(address), "");
    QVERIFY(!_cache->cachedFile(address));
  }

  void pruneKeepsExactlyTheListedFiles() {
    const QString a = QStringLiteral("https://cdn.example/a.png");
    const QString b = QStringLiteral("https://cdn.example/b.png");
    const QString c = QStringLiteral("https://cdn.example/c.mp4");
    const QString gone = QStringLiteral("https://cdn.example/gone.mp4");
    for (const QString& addr : {a, b, c}) writeFile(target(addr), "x");
    writeFile(target(c) + ".part", "x");
    // This ".part" belongs to an address that is not listed and must go, while the one for c stays
    // because c is listed.
    writeFile(target(gone) + ".part", "x");
    writeFile(QDir(dir()).filePath(QStringLiteral(".hidden")), "x");
    QVERIFY(QDir(dir()).mkdir(QStringLiteral("folder")));

    // Listing a and c removes b, the ".part" of the unlisted address and the hidden file. The
    // subfolder stays, since prune leaves folders alone.
    _cache->prune({a, c});
    QStringList left =
        QDir(dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    QStringList want{FileCache::fileName(a), FileCache::fileName(c),
                     FileCache::fileName(c) + ".part", QStringLiteral("folder")};
    want.sort();
    QCOMPARE(left, want);
  }

  void concurrentRequestsShareOneDownload() {
    QPointer<QTcpSocket> held;
    _http->route(QStringLiteral("/shared.png"), [&](QTcpSocket* s) {
      s->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
      held = s;
    });
    const QString address = _http->url(QStringLiteral("/shared.png"));
    // All three calls are made before the event loop runs, so no reply can have arrived between
    // them. download() has to join the same transfer as get().
    auto a = _cache->get(address);
    auto b = _cache->get(address);
    auto c = _cache->download(address);
    QTRY_VERIFY_WITH_TIMEOUT(held, 5000);
    TinyHttp::finishReply(held, "data");
    WAIT_FOR(a);
    WAIT_FOR(b);
    WAIT_FOR(c);
    QCOMPARE(a.result(), b.result());
    QVERIFY(a.result().has_value());
    // One request for three callers is the point of the test; equal results alone could also come
    // from three separate downloads.
    QCOMPARE(_http->count(QStringLiteral("/shared.png")), 1);
  }

  void onlyWebAddressesAreFetched() {
    QTemporaryDir other;
    const QString local = QDir(other.path()).filePath(QStringLiteral("secret.txt"));
    writeFile(local, "secret");
    // The file exists and is readable, so an empty result means that the cache turned the file
    // address down, not that the read failed.
    auto f = _cache->get(QUrl::fromLocalFile(local).toString());
    WAIT_FOR(f);
    QCOMPARE(f.result(), std::nullopt);
  }
};

QTEST_MAIN(FileCacheTest)
#include "file_cache_test.moc"
