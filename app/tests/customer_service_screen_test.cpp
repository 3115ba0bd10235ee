// The customer-service chat page in the real embedded web view, offscreen,
// against the reference backend's chat pages on loopback: the progress line,
// the error view and its retry, the reload action, links that open a new
// window, back through the page's history before the screen closes, and the
// browser when no web view can start. Chromium's sandbox cannot run as root;
// CTest switches it off for this test only (QTWEBENGINE_DISABLE_SANDBOX).
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/platform/render_loop.h"
#include "app/shell/navigator.h"
#include "app/shell/web_view_support.h"
#include "app/tests/backend_process.h"
#include "app/tests/support/browser_stand_in.h"
#include "app/tests/support/qml_root.h"

namespace {

constexpr int kLoadMs = 30000;

}  // namespace

class CustomerServiceScreenTest : public QObject {
  Q_OBJECT

 private:
  BackendProcess _backend;
  QmlRoot _root;
  BrowserStandIn _browser;

  QObject* screen() { return _root.item(QStringLiteral("customerServiceScreen")); }
  QObject* view() { return _root.item(QStringLiteral("chatWebView")); }
  QString page() { return view() ? view()->property("url").toUrl().path() : QString(); }
  bool loaded() { return screen() && screen()->property("progress").toInt() == 100; }
  QString url(const QString& path) { return _backend.base() + path; }

  void open(const QString& path) {
    QVERIFY(_root.start(QStringLiteral("CustomerServiceScreen"), {{"url", url(path)}}));
    QVERIFY(_root.waitForScreen(QStringLiteral("customerServiceScreen")));
  }
  // Follows the page's link with that id as the user does (focus it, press
  // Enter): the page's history keeps only what the user did.
  void follow(const QString& id, const QString& expectedPath) {
    auto* v = qobject_cast<QQuickItem*>(view());
    v->forceActiveFocus();
    QVERIFY(QMetaObject::invokeMethod(
        v, "runJavaScript",
        Q_ARG(QString, QStringLiteral("document.getElementById('%1').focus()").arg(id))));
    QTest::qWait(200);
    QTest::keyClick(_root.window(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(page(), expectedPath, kLoadMs);
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), kLoadMs);
  }
  void back() { QTest::keyClick(_root.window(), Qt::Key_Escape); }

 private slots:
  void initTestCase() {
    if (!WebViewSupport::instance().available()) QSKIP("this build has no Qt WebEngine");
    if (!BackendProcess::available()) QSKIP("the reference backend is not built");
    QVERIFY(_backend.start(BackendProcess::seed()));
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &_browser, "open");
  }
  void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

  void cleanup() {
    WebViewSupport::instance().setAvailableOverride(std::nullopt);
    _browser.opened.clear();
    const QStringList warnings = _root.stop();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
  }

  void pageLoadsUnderARunningProgressLine() {
    QVERIFY(_root.start(QStringLiteral("CustomerServiceScreen"),
                        {{"url", url(QStringLiteral("/customer-service"))}}));
    // Pushed and loading: the gold line runs.
    QVERIFY(screen());
    QCOMPARE(screen()->property("progress").toInt(), 0);
    QVERIFY(_root.item(QStringLiteral("progressLine")));
    QVERIFY(_root.waitForScreen(QStringLiteral("customerServiceScreen")));
    QCOMPARE(_root.text(QStringLiteral("appBarTitle")), QStringLiteral("Customer service"));
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), kLoadMs);
    QVERIFY(!_root.item(QStringLiteral("progressLine")));
    QCOMPARE(page(), QStringLiteral("/customer-service"));
    QCOMPARE(view()->property("title").toString(), QStringLiteral("Velmora support"));
    QVERIFY(!_root.item(QStringLiteral("loadFailedView")));

    // The bar's reload action asks the page again, under the line again (a
    // loopback page may load again between two polls, so the line is caught
    // as it shows).
    const int before = _backend.count(QStringLiteral("GET /customer-service"));
    auto* line = _root.window()->findChild<QQuickItem*>(QStringLiteral("progressLine"));
    QVERIFY(line);
    QSignalSpy lineShown(line, &QQuickItem::visibleChanged);
    QVERIFY(_root.press(QStringLiteral("reloadButton")));
    QTRY_VERIFY_WITH_TIMEOUT(lineShown.count() >= 1, kLoadMs);
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /customer-service")), before + 1,
                              kLoadMs);
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), kLoadMs);
    QVERIFY(!_root.item(QStringLiteral("progressLine")));
  }

  void backWalksThePageHistoryBeforeClosing() {
    open(QStringLiteral("/customer-service"));
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), kLoadMs);
    QVERIFY(!screen()->property("canGoBack").toBool());
    follow(QStringLiteral("faq"), QStringLiteral("/customer-service/faq"));
    follow(QStringLiteral("hours"), QStringLiteral("/customer-service/hours"));
    QTRY_VERIFY_WITH_TIMEOUT(screen()->property("canGoBack").toBool(), kLoadMs);

    back();  // Esc
    QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("/customer-service/faq"), kLoadMs);
    QVERIFY(_root.press(QStringLiteral("backButton")));  // the bar's arrow does the same
    QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("/customer-service"), kLoadMs);
    QTRY_VERIFY_WITH_TIMEOUT(!screen()->property("canGoBack").toBool(), kLoadMs);
    QCOMPARE(Navigator::instance().currentScreen(), QStringLiteral("CustomerServiceScreen"));

    back();
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"),
                              kLoadMs);
  }

  void aNewWindowOpensInTheSameView() {
    open(QStringLiteral("/customer-service"));
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), kLoadMs);
    follow(QStringLiteral("hours-new"), QStringLiteral("/customer-service/hours"));
    QVERIFY(_browser.opened.isEmpty());
  }

  void aFailedPageShowsTheErrorViewAndRetryLoadsIt() {
    // The page answers 503 to its first request on this backend, then the chat page.
    open(QStringLiteral("/customer-service/unavailable"));
    QTRY_VERIFY_WITH_TIMEOUT(_root.item(QStringLiteral("loadFailedView")), kLoadMs);
    QCOMPARE(_root.text(QStringLiteral("loadFailedText")), QStringLiteral("Failed to load"));
    QVERIFY(!_root.item(QStringLiteral("chatWebView")));
    QVERIFY(!_root.item(QStringLiteral("progressLine")));

    QVERIFY(_root.press(QStringLiteral("retryButton")));
    QTRY_VERIFY_WITH_TIMEOUT(loaded() && _root.item(QStringLiteral("chatWebView")), kLoadMs);
    QVERIFY(!_root.item(QStringLiteral("loadFailedView")));
    QTRY_COMPARE_WITH_TIMEOUT(_backend.count(QStringLiteral("GET /customer-service/unavailable")),
                              2, kLoadMs);
    QTRY_COMPARE_WITH_TIMEOUT(view()->property("title").toString(),
                              QStringLiteral("Velmora support"), kLoadMs);
  }

  void withoutAWebViewThePageOpensInTheBrowser() {
    WebViewSupport::instance().setAvailableOverride(false);
    QVERIFY(_root.start(QStringLiteral("CustomerServiceScreen"),
                        {{"url", url(QStringLiteral("/customer-service"))}}));
    QTRY_COMPARE_WITH_TIMEOUT(Navigator::instance().currentScreen(), QStringLiteral("MainScreen"),
                              kLoadMs);
    QCOMPARE(_browser.opened, QStringList{url(QStringLiteral("/customer-service"))});
  }
};

int main(int argc, char** argv) {
  WebViewSupport::initializeBeforeApp(render_loop::choose());
  QGuiApplication app(argc, argv);
  CustomerServiceScreenTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "customer_service_screen_test.moc"
