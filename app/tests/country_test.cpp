// Country functions: nearest region, China nodes, region order, display names.
#include <QTest>

#include "app/backend/vpn.h"
#include "app/catalogue/country.h"

using country::LatLng;
using country::UserLocale;

Q_DECLARE_METATYPE(UserLocale)

class CountryTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs after every data row, so no row's locale reaches the next one.
  void cleanup() { country::setUserLocaleProvider({}); }

  // An empty expected code stands for no result at all. Offsets are minutes east of UTC: 480 is
  // UTC+8 and -300 is UTC-5.
  void nearestRegion_data() {
    QTest::addColumn<QVariantMap>("counts");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("offsetMinutes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QVariantMap{} << "de_DE" << 60 << "";
    QTest::newRow("JP wins whatever the position")
        << QVariantMap{{"JP", 1}, {"SG", 9}} << "de_DE" << 60 << "JP";
    // A zero count is the same as not being listed, so JP's precedence does not apply.
    QTest::newRow("JP with no servers does not")
        << QVariantMap{{"JP", 0}, {"DE", 3}} << "de_DE" << 60 << "DE";
    QTest::newRow("German user") << QVariantMap{{"SG", 3}, {"DE", 5}} << "de-DE" << 60 << "DE";
    // The locale says US but the clock says UTC+8, so the position comes from the zone: 480 / 4 =
    // 120 degrees east, much nearer to Singapore than to the United States.
    QTest::newRow("US locale far from zone")
        << QVariantMap{{"SG", 3}, {"US", 3}} << "en_US.UTF-8" << 480 << "SG";
    // Here the zone's 75 degrees west agrees with the locale, so the locale's country is the
    // position.
    QTest::newRow("US locale in its zone")
        << QVariantMap{{"SG", 3}, {"US", 3}} << "en_US" << -300 << "US";
    // Only codes with more than two servers compete while any exist.
    QTest::newRow("small countries drop out")
        << QVariantMap{{"FR", 1}, {"SG", 3}} << "fr_FR" << 60 << "SG";
    // Neither count is above two, so the limit is dropped and distance decides: FR wins with one
    // server against two.
    QTest::newRow("all small: all compete")
        << QVariantMap{{"FR", 1}, {"DE", 2}} << "fr_FR" << 60 << "FR";
    // Both have five servers, and even Brazil, across the globe from Japan, beats a code without
    // coordinates.
    QTest::newRow("unknown code is farthest")
        << QVariantMap{{"ZZ", 5}, {"BR", 5}} << "ja_JP" << 540 << "BR";
    // GB and UK share one position, so the distances tie and 4 servers beat 3.
    QTest::newRow("same point: more servers first")
        << QVariantMap{{"GB", 3}, {"UK", 4}} << "en_GB" << 0 << "UK";
    // "C" names no country, which leaves the zone's 120 degrees east as the position.
    QTest::newRow("locale without country")
        << QVariantMap{{"SG", 3}, {"DE", 3}} << "C" << 480 << "SG";
  }
  void nearestRegion() {
    QFETCH(QVariantMap, counts);
    QFETCH(QString, locale);
    QFETCH(int, offsetMinutes);
    QFETCH(QString, expected);
    // The lambda copies the row's values, so the provider does not depend on this function's
    // locals.
    country::setUserLocaleProvider([=] { return UserLocale{locale, offsetMinutes}; });
    QMap<QString, int> c;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      c.insert(it.key(), it.value().toInt());
    const auto got = country::nearestRegion(c);
    // Both checks are needed: value_or() alone could not tell no result from a result holding an
    // empty string.
    QCOMPARE(got.value_or(QString()), expected);
    QCOMPARE(got.has_value(), !expected.isEmpty());
  }

  void userLatLng_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("offsetMinutes");
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lng");
    QTest::newRow("zh-CN in UTC+8") << "zh-CN" << 480 << 35.0 << 103.0;
    // The zone gives the point when it contradicts the locale: latitude 30 and longitude 480 / 4 =
    // 120.
    QTest::newRow("en_US.UTF-8 in UTC+8") << "en_US.UTF-8" << 480 << 30.0 << 120.0;
    QTest::newRow("en_US in UTC-5") << "en_US" << -300 << 39.0 << -98.0;
    // The offset gives -660 / 4 = -165 degrees. Subtracted plainly from 174 that is 339 degrees
    // apart, but only 21 across the date line, so the locale's point has to stand.
    QTest::newRow("around the date line") << "en_NZ" << -660 << -41.0 << 174.0;
    // No known country, so the zone decides, and the half hour must survive the division: 330 / 4
    // = 82.5.
    QTest::newRow("half-hour zone") << "xx" << 330 << 30.0 << 82.5;
    // The country is the last part, HK, and not the script in the middle.
    QTest::newRow("three parts") << "zh_Hans_HK" << 480 << 22.3 << 114.2;
  }
  void userLatLng() {
    QFETCH(QString, locale);
    QFETCH(int, offsetMinutes);
    QFETCH(double, lat);
    QFETCH(double, lng);
    const LatLng p = country::_userLatLng(UserLocale{locale, offsetMinutes});
    QCOMPARE(p.first, lat);
    QCOMPARE(p.second, lng);
  }

  void distanceKm_data() {
    QTest::addColumn<double>("aLat");
    QTest::addColumn<double>("aLng");
    QTest::addColumn<double>("bLat");
    QTest::addColumn<double>("bLng");
    QTest::addColumn<double>("km");
    QTest::newRow("same point") << 10.0 << 20.0 << 10.0 << 20.0 << 0.0;
    // The expected lengths are arcs of a circle 12742 km across: a quarter is about 10007.5 km and
    // a half, in the next row, about 20015 km.
    QTest::newRow("quarter meridian") << 0.0 << 0.0 << 90.0 << 0.0 << 12742.0 * M_PI / 4;
    QTest::newRow("antipodes") << 0.0 << 0.0 << 0.0 << 180.0 << 12742.0 * M_PI / 2;
    QTest::newRow("Tokyo-Singapore") << 36.2 << 138.3 << 1.35 << 103.8 << 5254.25;
  }
  void distanceKm() {
    QFETCH(double, aLat);
    QFETCH(double, aLng);
    QFETCH(double, bLat);
    QFETCH(double, bLng);
    QFETCH(double, km);
    // The 5 km margin absorbs rounding in the expected figures.
    QVERIFY2(std::abs(country::_distanceKm({aLat, aLng}, {bLat, bLng}) - km) < 5.0, "distance off");
  }

  void isChinaNode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<bool>("expected");
    // CN and HK count by code in either case, TW does not, and the flag is enough for any code, as
    // the JP row shows.
    QTest::newRow("cn") << "CN" << false << true;
    QTest::newRow("lower-case hk") << "hk" << false << true;
    QTest::newRow("flagged anywhere") << "JP" << true << true;
    QTest::newRow("plain") << "TW" << false << false;
    QTest::newRow("no code") << "" << false << false;
  }
  void isChinaNode() {
    QFETCH(QString, code);
    QFETCH(bool, flag);
    QFETCH(bool, expected);
    Vpn v;
    v.countryCode = code;
    v.isChina = flag;
    QCOMPARE(country::isChinaNode(v), expected);
  }

  void sortRegions_data() {
    QTest::addColumn<QVariantMap>("counts");
    QTest::addColumn<QStringList>("expected");
    // JP and US lead with 2 and 1 servers although others have 9. DE and SG tie at 9, so the code
    // orders them.
    QTest::newRow("preferred then count then code")
        << QVariantMap{{"SG", 9}, {"US", 1}, {"JP", 2}, {"DE", 9}}
        << QStringList{"JP", "US", "DE", "SG"};
    // Preference ignores case, but the code comes back as it was given.
    QTest::newRow("lower-case preferred")
        << QVariantMap{{"us", 1}, {"AU", 5}} << QStringList{"us", "AU"};
    QTest::newRow("count decides") << QVariantMap{{"AA", 1}, {"ZZ", 2}} << QStringList{"ZZ", "AA"};
    QTest::newRow("empty") << QVariantMap{} << QStringList{};
  }
  void sortRegions() {
    QFETCH(QVariantMap, counts);
    QFETCH(QStringList, expected);
    QMap<QString, int> c;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      c.insert(it.key(), it.value().toInt());
    QCOMPARE(country::sortRegions(c), expected);
  }

  void displayName_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    // The table's name wins over the supplied text, whose first word would give only "Korea".
    QTest::newRow("kr english") << "kr"
                                << "Korea Seoul"
                                << "en"
                                << "South Korea";
    QTest::newRow("fr english") << "FR"
                                << "France Paris"
                                << "en"
                                << "France";
    QTest::newRow("fr chinese") << "FR"
                                << "France Paris"
                                << "zh"
                                << "法国";
    QTest::newRow("uk chinese") << "uk"
                                << "Britain London"
                                << "zh"
                                << "英国";
    // With no supplied text, the English name can only come from the code.
    QTest::newRow("unknown language is english") << "US"
                                                 << ""
                                                 << "fr"
                                                 << "United States";
    // A country without a Chinese name falls back to English, not to an empty label.
    QTest::newRow("not in chinese table") << "LU"
                                          << "Luxembourg City"
                                          << "zh"
                                          << "Luxembourg";
    // An unknown code leaves only the supplied text to name the place; with neither, the next row
    // expects an empty string.
    QTest::newRow("one word") << "XX"
                              << "Atlantis"
                              << "en"
                              << "Atlantis";
    QTest::newRow("nothing") << "XX"
                             << ""
                             << "en"
                             << "";
  }
  void displayName() {
    QFETCH(QString, code);
    QFETCH(QString, names);
    QFETCH(QString, language);
    QFETCH(QString, expected);
    QCOMPARE(country::countryDisplayName(code, names, language), expected);
  }

  // Equal sizes, plus coordinates for every Chinese name, mean that both tables hold the same
  // codes. A new country therefore has to go into both, and both counts here must follow.
  void tablesAreComplete() {
    QCOMPARE(country::coordinates().size(), 54);
    QCOMPARE(country::chineseNames().size(), 54);
    for (const auto& code : country::chineseNames().keys())
      QVERIFY2(country::coordinates().contains(code), qPrintable(code));
  }
};

QTEST_GUILESS_MAIN(CountryTest)
#include "country_test.moc"
