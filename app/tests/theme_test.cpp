// Colour roles by appearance, derived colours, the button label rule, the
// brand name split, the embedded fonts, and the common controls loaded from
// the app's own QML.
#include <QGlyphRun>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <memory>
#include <utility>

#include "app/app_root.h"
#include "app/shell/app_theme.h"
#include "app/shell/constants.h"
#include "app/store/pref.h"
#include "app/tests/quick_find.h"

// Checks the theme at three levels: the stored dark flag and the AppTheme roles that follow it,
// the AppColors functions that derive colours from the mode, and QML controls drawn in a real
// window. One engine and one preference store serve the whole run. AppTheme is a single shared
// object, so init puts it back to the light default before each test and each data row.
class ThemeTest : public QObject {
  Q_OBJECT

 private:
  // The preference file goes into a temporary folder, so a run neither reads nor changes the
  // user's own settings.
  QTemporaryDir _dir;
  std::unique_ptr<QQmlEngine> _engine;

  // Builds `qml` (with the app's modules imported) inside a window.
  std::unique_ptr<QQuickWindow> show(const QByteArray& qml, QQuickItem** root) {
    // The window is returned to the caller, who must keep it while working with root: visibility
    // and mouse clicks depend on the item being in a shown window.
    auto window = std::make_unique<QQuickWindow>();
    window->resize(400, 800);
    QQmlComponent c(_engine.get());
    c.setData("import QtQuick\nimport Velmora\nimport Velmora.Core\n" + qml,
              QUrl(QStringLiteral("qrc:/theme_test.qml")));
    // create returns null when the QML has an error. The message is printed here and root becomes
    // null, which the callers check with QVERIFY.
    QObject* obj = c.create();
    if (!obj) qWarning().noquote() << c.errorString();
    *root = qobject_cast<QQuickItem*>(obj);
    // An item made by a component has no visual parent, and without one it is not drawn and gets
    // no clicks.
    if (*root) (*root)->setParentItem(window->contentItem());
    window->show();
    return window;
  }

 private slots:
  // The order matters: the store is open before the app code runs, and the app's types are
  // registered before a test loads QML that imports them.
  void initTestCase() {
    QVERIFY(Pref::initializeStore(_dir.path()));
    AppRoot::prepare();
    _engine = std::make_unique<QQmlEngine>();
    AppRoot::registerQml(_engine.get());
  }
  // Removes the flag instead of storing false, so the tests start from the state of a first run.
  // reload is needed because the shared theme would otherwise keep the mode of the test before.
  void init() {
    Pref::box()->remove(Pref::kIsDarkMode);
    AppTheme::instance().reload();
  }
  // The engine is destroyed while the store is still open.
  void cleanupTestCase() {
    _engine.reset();
    Pref::closeStore();
  }

  // Each row names a property of AppTheme and its colour in both modes. brandGold is the one role
  // here that has the same colour in both.
  void rolesFollowTheStoredAppearance_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("dark");
    QTest::addColumn<QString>("light");
    QTest::newRow("textPrimary") << "textPrimary"
                                 << "#f3f5f8"
                                 << "#141925";
    QTest::newRow("textSecondary") << "textSecondary"
                                   << "#8e96a6"
                                   << "#5e677a";
    QTest::newRow("accent") << "accent"
                            << "#f2bf45"
                            << "#a2750b";
    QTest::newRow("background") << "background"
                                << "#101217"
                                << "#eceff5";
    QTest::newRow("secondary") << "secondary"
                               << "#1a1d24"
                               << "#ffffff";
    QTest::newRow("tertiary") << "tertiary"
                              << "#272b34"
                              << "#dce1ea";
    QTest::newRow("hairline") << "hairline"
                              << "#232730"
                              << "#e6e9f0";
    QTest::newRow("success") << "success"
                             << "#4cd38a"
                             << "#22a06b";
    QTest::newRow("warning") << "warning"
                             << "#f5a524"
                             << "#e67e22";
    QTest::newRow("brandGold") << "brandGold"
                               << "#d6a21e"
                               << "#d6a21e";
  }
  // Reads the role by its property name. A misspelt role gives an invalid colour, whose name is
  // "#000000"; no row expects that, so the mistake shows up as a failure.
  void rolesFollowTheStoredAppearance() {
    QFETCH(QString, role);
    QFETCH(QString, dark);
    QFETCH(QString, light);
    auto& theme = AppTheme::instance();
    // Flag missing: light.
    QCOMPARE(theme.property(role.toLatin1()).value<QColor>().name(), light);
    QCOMPARE(theme.mode(), QStringLiteral("light"));
    // Created after the light checks, so it counts just the one change made below.
    QSignalSpy spy(&theme, &AppTheme::darkModeChanged);
    theme.setDarkMode(true);
    QCOMPARE(spy.count(), 1);
    // The switch must reach the stored preference as well as the object in memory.
    QVERIFY(Pref::isDarkMode());
    QCOMPARE(theme.property(role.toLatin1()).value<QColor>().name(), dark);
    QCOMPARE(theme.mode(), QStringLiteral("dark"));
  }

  void derivedColoursAndShadows() {
    const QColor gold = AppColors::brandGold();
    // An alpha rounded to 8 bits is off by up to 1/510, about 0.00196, which 2e-3 just lets pass.
    // For example 0.12 becomes 31/255, about 0.1216.
    auto near = [](double a, double b) { return qAbs(a - b) < 2e-3; };
    QVERIFY(near(AppColors::tint(gold).alphaF(), 0.12));
    QVERIFY(near(AppColors::tint(gold, 0.3).alphaF(), 0.3));
    QVERIFY(near(AppColors::glow(gold, 14, 0.32, 6).first().color.alphaF(), 0.32));
    const auto light = AppColors::cardShadow();
    QCOMPARE(light.size(), 2);
    QCOMPARE(light[0].dy, 1.0);
    QCOMPARE(light[1].blur, 22.0);
    QVERIFY(near(light[1].color.alphaF(), 0.09));

    AppTheme::instance().setDarkMode(true);
    QVERIFY(near(AppColors::tint(gold).alphaF(), 0.18));
    // The same call gave 0.32 in light mode. In dark mode 0.6 of that is left: 0.32 * 0.6 = 0.192.
    QVERIFY(near(AppColors::glow(gold, 14, 0.32, 6).first().color.alphaF(), 0.192));
    // Dark mode has no card shadow at all, so code that uses the list must cope with an empty one.
    QVERIFY(AppColors::cardShadow().isEmpty());
  }

  // White text gives way to the mode's textPrimary when the fill is too light for it: #141925 in
  // light mode, #f3f5f8 in dark mode. On gold and on the dark surface white stays, and text that
  // is already dark is left as it is.
  void buttonLabelRule_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("label");
    QTest::newRow("white on light surface") << false << "#ffffff"
                                            << "#ffffff"
                                            << "#141925";
    QTest::newRow("white on dark surface") << true << "#ffffff"
                                           << "#1a1d24"
                                           << "#ffffff";
    QTest::newRow("white on gold stays") << false << "#ffffff"
                                         << "#d6a21e"
                                         << "#ffffff";
    QTest::newRow("dark text untouched") << false << "#141925"
                                         << "#ffffff"
                                         << "#141925";
    QTest::newRow("white on pale yellow") << true << "#ffffff"
                                          << "#fff3c4"
                                          << "#f3f5f8";
  }
  void buttonLabelRule() {
    QFETCH(bool, dark);
    QFETCH(QString, text);
    QFETCH(QString, fill);
    QFETCH(QString, label);
    AppTheme::instance().setDarkMode(dark);
    QCOMPARE(AppColors::buttonLabelColor(QColor(text), QColor(fill)).name(), label);
  }

  // With the usual sRGB weights #d6a21e gives about 0.143 + 0.258 + 0.001 = 0.402. The label rule
  // must keep white on this gold, so a change of the formula or of the gold can affect both tests.
  void goldLuminanceIsAboutPoint4() {
    QVERIFY(qAbs(AppColors::luminance(AppColors::brandGold()) - 0.40) < 0.01);
    QCOMPARE(AppColors::luminance(Qt::white), 1.0);
    QCOMPARE(AppColors::luminance(Qt::black), 0.0);
  }

  void buttonDrawsTheRuleAndShowsItsSpinner() {
    QQuickItem* root = nullptr;
    auto w = show(R"(Column {
        width: 300
        AppButton { objectName: "surface"; width: 300; text: "A" }
        AppButton { objectName: "gold"; width: 300; text: "B"; buttonColor: Theme.brandGold; isLoading: true }
      })",
                  &root);
    QVERIFY(root);
    auto* surface = root->findChild<QQuickItem*>(QStringLiteral("surface"));
    auto* gold = root->findChild<QQuickItem*>(QStringLiteral("gold"));
    QCOMPARE(surface->findChild<QQuickItem*>(QStringLiteral("buttonLabel"))
                 ->property("color")
                 .value<QColor>()
                 .name(),
             QStringLiteral("#141925"));
    // While loading, the label is hidden and not removed, so it can still be found by name.
    QVERIFY(!gold->findChild<QQuickItem*>(QStringLiteral("buttonLabel"))->isVisible());
    // The string form of SIGNAL is used because a signal declared in QML has no C++ member to
    // point to.
    QSignalSpy spy(gold, SIGNAL(clicked()));
    // mapToScene turns the point inside the gold button into window coordinates, so the click does
    // not depend on the height of the button above it.
    QTest::mouseClick(w.get(), Qt::LeftButton, {}, gold->mapToScene(QPointF(150, 30)).toPoint());
    QCOMPARE(spy.count(), 1);  // never disabled, even while loading
  }

  // The suffix is split off with or without a space before it. The gap is 10 after a Latin word, 4
  // after a Chinese one and 0 without a suffix. "VPN" alone stays the word, so the word is not
  // left empty.
  void brandNameSplit_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("gap");
    QTest::newRow("latin") << "Velmora VPN"
                           << "Velmora"
                           << "VPN" << 10;
    QTest::newRow("chinese") << "韦尔摩VPN"
                             << "韦尔摩"
                             << "VPN" << 4;
    QTest::newRow("only VPN") << "VPN"
                              << "VPN"
                              << "" << 0;
    QTest::newRow("no VPN suffix") << "Velmora"
                                   << "Velmora"
                                   << "" << 0;
    QTest::newRow("four characters") << "XVPN"
                                     << "X"
                                     << "VPN" << 10;
  }
  void brandNameSplit() {
    QFETCH(QString, name);
    QFETCH(QString, word);
    QFETCH(QString, suffix);
    QFETCH(int, gap);
    const QVariantMap parts = AppTheme::brandParts(name);
    QCOMPARE(parts.value("word").toString(), word);
    QCOMPARE(parts.value("suffix").toString(), suffix);
    QCOMPARE(parts.value("gap").toInt(), gap);
  }

  // Every weight the screens ask for draws Latin and Latin Extended letters
  // in its own Montserrat face, not in a fallback font.
  void latinTextDrawsInMontserratAtEachWeight_data() {
    QTest::addColumn<int>("weight");
    QTest::addColumn<QString>("style");
    // Only the first entry spells out std::pair; the others take their type from it. The style
    // must be the name stored in the font file, so Qt's DemiBold is paired with "SemiBold".
    for (const auto& [weight, style] : {std::pair{QFont::Normal, "Regular"},
                                        {QFont::Medium, "Medium"},
                                        {QFont::DemiBold, "SemiBold"},
                                        {QFont::Bold, "Bold"},
                                        {QFont::ExtraBold, "ExtraBold"},
                                        {QFont::Black, "Black"}}) {
      QTest::newRow(style) << static_cast<int>(weight) << QString::fromLatin1(style);
    }
  }
  void latinTextDrawsInMontserratAtEachWeight() {
    QFETCH(int, weight);
    QFETCH(QString, style);
    // A build without the font files skips the test, since text would then be drawn in some other
    // font.
    if (!AppTheme::loadFonts().contains(AppTheme::fontFamily()))
      QSKIP("built without Montserrat (scripts/setup installs it)");
    QFont font(AppTheme::fontFamily());
    font.setPixelSize(20);
    font.setWeight(static_cast<QFont::Weight>(weight));
    // The last word has letters outside ASCII. A face without them would add a glyph run in a
    // fallback font, which the loop below would catch.
    QTextLayout layout(QStringLiteral("Velmora VPN Łódź"), font);
    // Glyph runs exist only for lines that were laid out, so one line is created between
    // beginLayout and endLayout.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    QVERIFY(!runs.isEmpty());
    for (const QGlyphRun& run : runs) {
      QCOMPARE(run.rawFont().familyName(), AppTheme::fontFamily());
      // The family name alone would also match a regular face that was thickened artificially; the
      // style name shows that the weight has its own face.
      QCOMPARE(run.rawFont().styleName(), style);
    }
  }

  void textFieldValidatesOnlyEmptiness() {
    QQuickItem* root = nullptr;
    auto w =
        show(R"(TextController { width: 300; hint: "Email"; errorText: "enter your valid email" })",
             &root);
    QVERIFY(root);
    auto* error = root->findChild<QQuickItem*>(QStringLiteral("errorLabel"));
    // A function written in QML without types returns a QVariant, so the result is fetched as one
    // and then converted.
    QVariant result;
    QMetaObject::invokeMethod(root, "validate", Q_RETURN_ARG(QVariant, result));
    QCOMPARE(result.toBool(), false);
    QVERIFY(error->isVisible());
    QCOMPARE(error->property("text").toString(), QStringLiteral("enter your valid email"));
    // A single space is enough to pass: the control does not trim the text or check that it looks
    // like an email address.
    root->setProperty("text", QStringLiteral(" "));
    QMetaObject::invokeMethod(root, "validate", Q_RETURN_ARG(QVariant, result));
    QCOMPARE(result.toBool(), true);
    QVERIFY(!error->isVisible());
  }

  void segmentedReportsTapsAndShowsHints() {
    QQuickItem* root = nullptr;
    auto w =
        show(R"(FlatSegmented { width: 320; items: ["A", "B"]; hints: ["", "tip B"] })", &root);
    QVERIFY(root);
    QSignalSpy spy(root, SIGNAL(changed(int)));
    // Two segments share a width of 320, so the second begins near 160 and x = 172 falls inside
    // it.
    QTest::mouseClick(w.get(), Qt::LeftButton, {}, root->mapToScene(QPointF(172, 10)).toPoint());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 1);
    // The icon of an empty hint still exists but is hidden.
    QVERIFY(!findItem(root, QStringLiteral("hintIcon0"))->isVisible());
    auto* icon = findItem(root, QStringLiteral("hintIcon1"));
    QVERIFY(icon);
    QVERIFY(icon->isVisible());
    QTest::mouseClick(w.get(), Qt::LeftButton, {}, icon->mapToScene(QPointF(8, 8)).toPoint());
    // Searched as a plain QObject, because a Qt Quick popup is not a QQuickItem.
    auto* tip = icon->findChild<QObject*>(QStringLiteral("hintTip"));
    QVERIFY(tip);
    // The tip need not be open as soon as the click returns, so this polls for up to two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(tip->property("visible").toBool(), 2000);
    QCOMPARE(tip->property("text").toString(), QStringLiteral("tip B"));
    // The time is in milliseconds: the tip closes by itself after five seconds.
    QCOMPARE(tip->property("timeout").toInt(), 5000);
  }
};

// Creates the application object and runs the private slots. The .moc include after it is needed
// because a Q_OBJECT class defined in a .cpp file gets its generated code from there.
QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
