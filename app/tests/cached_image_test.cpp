// Images by address through the file-cache seam: one fetch per address,
// decoded from the cached file (a large one smaller), and a clear failure
// when there is no file.
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/app_root.h"
#include "app/notices/cached_image.h"
#include "app/store/pref.h"

// Loads small QML snippets whose Image elements take their address from CachedImage.url(), while a
// function set in initTestCase() answers with local files in place of downloads. That function
// notes each address in _asked, so the tests can check the number of fetches as well as the
// image's status and size. The engine and that function serve all the tests and are released
// together in cleanupTestCase().
class CachedImageTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  std::unique_ptr<QQmlEngine> _engine;
  QStringList _asked;
  QString _png;
  QString _largePng;

  // Puts the two imports in front of the snippet and creates its root object, which the caller
  // owns. If the QML has errors, they are printed and the result is null, so callers check it
  // first.
  std::unique_ptr<QObject> load(const QByteArray& qml) {
    QQmlComponent c(_engine.get());
    c.setData("import QtQuick\nimport Velmora.Core\n" + qml,
              QUrl(QStringLiteral("qrc:/cached_image_test.qml")));
    std::unique_ptr<QObject> obj(c.create());
    if (!obj) qWarning().noquote() << c.errorString();
    return obj;
  }

 private slots:
  void initTestCase() {
    QVERIFY(Pref::initializeStore(_dir.path()));
    AppRoot::prepare();
    _engine = std::make_unique<QQmlEngine>();
    AppRoot::registerQml(_engine.get());
    _png = _dir.filePath(QStringLiteral("icon.png"));
    QImage img(8, 6, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QVERIFY(img.save(_png));
    _largePng = _dir.filePath(QStringLiteral("large.png"));
    // One bit per pixel keeps the source image small in memory despite its 5000 x 1250 pixels.
    QImage large(5000, 1250, QImage::Format_Mono);
    large.fill(1);
    QVERIFY(large.save(_largePng));
    // Answers within the call. The address decides the result: "missing" gives no file, "large"
    // the big picture, anything else the 8 x 6 icon.
    CachedImage::setFileSource(
        [this](const QString& address, std::function<void(std::optional<QString>)> done) {
          _asked << address;
          if (address.contains(QStringLiteral("missing"))) return done(std::nullopt);
          done(address.contains(QStringLiteral("large")) ? _largePng : _png);
        });
  }
  void cleanupTestCase() {
    // The function captures this object, so it is removed before the object goes.
    CachedImage::setFileSource({});
    _engine.reset();
    Pref::closeStore();
  }

  void sameAddressIsOneSourceAndOneFetch() {
    const QString address = QStringLiteral("https://cdn.example/app icon.png?v=1");
    QCOMPARE(CachedImage::url(address), CachedImage::url(address));
    const QByteArray src = "CachedImage.url(\"" + address.toUtf8() + "\")";
    auto obj = load(
        "Column {\n property alias a: a\n property alias b: b\n"
        " Image { id: a; source: " +
        src +
        " }\n"
        " Image { id: b; source: " +
        src + " }\n}");
    QVERIFY(obj);
    auto* a = obj->property("a").value<QQuickItem*>();
    auto* b = obj->property("b").value<QQuickItem*>();
    QTRY_COMPARE_WITH_TIMEOUT(a->property("status").toInt(), 1, 3000);  // Image.Ready
    QTRY_COMPARE_WITH_TIMEOUT(b->property("status").toInt(), 1, 3000);
    QCOMPARE(a->property("sourceSize").toSize(), QSize(8, 6));
    // Two elements show the address, yet the source was asked for it once.
    QCOMPARE(_asked.count(address), 1);
  }

  // 5000 x 1250 would hold 24 MiB decoded; it comes at most 2048 on a side.
  void aLargePictureIsDecodedSmaller() {
    auto obj = load("Image { source: CachedImage.url(\"https://cdn.example/large.png\") }");
    QVERIFY(obj);
    QTRY_COMPARE_WITH_TIMEOUT(obj->property("status").toInt(), 1, 3000);  // Image.Ready
    // The longer side is limited to 2048, a factor of 2048 / 5000 = 0.4096, and 1250 x 0.4096 =
    // 512 keeps the proportions.
    QCOMPARE(obj->property("sourceSize").toSize(), QSize(2048, 512));
  }

  void noFileFailsTheImage() {
    const QString address = QStringLiteral("https://cdn.example/missing.png");
    // Set before loading, because the warning comes during it; the test also fails if the warning
    // never appears. The text is escaped, as an address contains characters with a meaning in
    // patterns.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QRegularExpression::escape(CachedImage::errorText(address))));
    auto obj = load("Image { source: CachedImage.url(\"" + address.toUtf8() + "\") }");
    QVERIFY(obj);
    QTRY_COMPARE_WITH_TIMEOUT(obj->property("status").toInt(), 3, 3000);  // Image.Error
  }
};

QTEST_MAIN(CachedImageTest)
#include "cached_image_test.moc"
