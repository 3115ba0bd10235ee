// The dot world map's numbers: projection, centre, wrap offset, pulse point
// and fade as tables, and the generated land table against places that must
// be land or sea.
#include <QTest>
#include <cmath>

#include "app/catalogue/dot_grid.h"

namespace {

// The cell holding a point (latitude, longitude).
bool landAt(double lat, double lon) {
  // Rows count down from the top latitude and columns count east from 180 degrees west. With the
  // 132 by 49 grid and the 78 to -56 degree range that other checks here use, latitude 0 and
  // longitude 22 give 78 / 134 * 49 = 28.5 and 202 / 360 * 132 = 74.07, so row 28, column 74.
  const int row = static_cast<int>(
      std::floor((dotgrid::kTopLatitude - lat) / dotgrid::kLatitudeSpan * dotgrid::kRows));
  const int col = static_cast<int>(std::floor((lon + 180.0) / 360.0 * dotgrid::kColumns));
  return dotgrid::isLand(row, col);
}

}  // namespace

// The tables repeat the map's formulas with their own literal numbers, so a changed constant in
// dot_grid.h shows up as a failure. The world is drawn 1.9 canvas widths wide, and a selected
// country is meant to sit at 0.82 of the width; most expected values follow from those two
// figures.
class DotMapTest : public QObject {
  Q_OBJECT

 private slots:
  void centreOfACountry_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<double>("centre");
    QTest::addColumn<bool>("pulse");
    // The centre lies west of the country by (0.82 - 0.5) * 360 / 1.9 = 60.63 degrees, which puts
    // the country at 0.82 of the width. For 138.3 that gives 77.67.
    QTest::newRow("JP") << "JP" << 138.3 - 60.63157894736843 << true;
    QTest::newRow("lower case us") << "us" << -98.0 - 60.63157894736843 << true;
    // Without a known country the centre falls back to 105 and there is no point to pulse.
    QTest::newRow("missing country") << "XX" << 105.0 << false;
    QTest::newRow("no server") << "" << 105.0 << false;
  }
  void centreOfACountry() {
    QFETCH(QString, code);
    QFETCH(double, centre);
    QFETCH(bool, pulse);
    const auto c = dotgrid::centreFor(code);
    QVERIFY(std::abs(c.longitude - centre) < 1e-9);
    QCOMPARE(c.point.has_value(), pulse);
    QCOMPARE(dotgrid::pulsePoint(QSizeF(400, 300), code).has_value(), pulse);
  }

  void offsetLiesWithinOneWorldWidthToTheLeft_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("centre");
    QTest::addColumn<double>("offset");
    // W/2 - (centre + 180) / 360 * 1.9W, modulo 1.9W, minus 1.9W if positive.
    QTest::newRow("centre 0") << 400.0 << 0.0 << (200.0 - 380.0 + 760.0) - 760.0;
    QTest::newRow("centre 105") << 400.0 << 105.0 << 200.0 - 285.0 / 360.0 * 760.0;
    QTest::newRow("centre -180: exactly W/2 - 1.9W") << 400.0 << -180.0 << 200.0 - 760.0;
    // Centres -180 and 180 are the same meridian. The first gives 200, which is positive and so
    // drops by 760 to -560; the second gives 200 - 760 = -560 directly.
    QTest::newRow("centre 180 wraps") << 400.0 << 180.0 << 200.0 - 760.0;
    QTest::newRow("centre 77.67 (JP)")
        << 360.0 << 138.3 - 60.63157894736843
        << std::fmod(180.0 - (138.3 - 60.63157894736843 + 180.0) / 360.0 * 684.0, 684.0);
    // The centre is about -85.26, which lies 180 px into the 684 px world, so 180 - 180 leaves
    // exactly 0. Zero is not positive and must not be moved one world to the left.
    QTest::newRow("zero offset stays 0") << 360.0 << -180.0 + 180.0 / 1.9 << 0.0;
  }
  void offsetLiesWithinOneWorldWidthToTheLeft() {
    QFETCH(double, width);
    QFETCH(double, centre);
    QFETCH(double, offset);
    const double got = dotgrid::offset(width, centre);
    QVERIFY2(std::abs(got - offset) < 1e-6, qPrintable(QString::number(got)));
    // The range is half open: 0 is allowed and a full world width to the left is not, so each
    // centre has a single offset.
    QVERIFY(got <= 0 && got > -1.9 * width);
  }

  void projection_data() {
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lng");
    QTest::addColumn<double>("centre");
    QTest::addColumn<QPointF>("expected");
    // A height of 268 is twice the 134 degrees shown, so one degree of latitude is 2 px. Latitude
    // 10 is 68 degrees below the top edge and lands at y = 136.
    const QSizeF s(400, 268);
    QTest::newRow("centre on the middle")
        << 10.0 << 105.0 << 105.0 << QPointF(200, 68 / 134.0 * 268);
    QTest::newRow("top edge") << 78.0 << 105.0 << 105.0 << QPointF(200, 0);
    QTest::newRow("bottom edge") << -56.0 << 105.0 << 105.0 << QPointF(200, 268);
    // A quarter of the world is 0.25 * 760 = 190 px, so x is 390.
    QTest::newRow("90 degrees east")
        << 0.0 << 195.0 << 105.0 << QPointF(200 + 0.25 * 760, 78 / 134.0 * 268);
    QTest::newRow("country at 0.82 W")
        << 36.2 << 138.3 << 138.3 - 60.63157894736843 << QPointF(0.82 * 400, 41.8 / 134.0 * 268);
  }
  void projection() {
    QFETCH(double, lat);
    QFETCH(double, lng);
    QFETCH(double, centre);
    QFETCH(QPointF, expected);
    const QPointF p = dotgrid::project(QSizeF(400, 268), lat, lng, centre);
    QVERIFY2(std::abs(p.x() - expected.x()) < 1e-6 && std::abs(p.y() - expected.y()) < 1e-6,
             qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
  }

  void pulseIsMovedIntoTheCanvas() {
    // Every country of the table lands inside [0, W] at 0.82 W.
    for (const QString code : {"JP", "US", "NZ", "AR", "GB"}) {
      const auto p = dotgrid::pulsePoint(QSizeF(500, 300), code);
      QVERIFY(p);
      // 0.82 * 500 = 410, whichever country is asked for.
      QVERIFY2(std::abs(p->x() - 410) < 1e-6, qPrintable(code));
    }
  }

  void fadeIsOpaqueFrom12To60Percent_data() {
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("opacity");
    QTest::newRow("top") << 0.0 << 0.0;
    QTest::newRow("half way in") << 6.0 << 0.5;
    QTest::newRow("12 %") << 12.0 << 1.0;
    QTest::newRow("60 %") << 60.0 << 1.0;
    QTest::newRow("80 %") << 80.0 << 0.5;
    QTest::newRow("bottom") << 100.0 << 0.0;
  }
  void fadeIsOpaqueFrom12To60Percent() {
    // With a height of 100, y reads as a percentage. The fade is linear at both ends: 6 / 12 = 0.5
    // on the way in and (100 - 80) / 40 = 0.5 on the way out.
    QFETCH(double, y);
    QFETCH(double, opacity);
    QVERIFY(std::abs(dotgrid::fade(y, 100) - opacity) < 1e-9);
  }

  void dotsWrapAroundAndStayOnTheCanvas() {
    const QSizeF size(420, 300);
    const double r = dotgrid::dotRadius(size);
    // The radius is 0.3 of the smaller cell side. Here the cell is 798 / 132 = 6.05 px wide and
    // 300 / 49 = 6.12 px high, so the width decides and the radius is about 1.81.
    QCOMPARE(r, 0.3 * std::min(1.9 * 420 / 132, 300.0 / 49));
    for (double centre : {-180.0, -60.0, 0.0, 105.0, 179.0}) {
      const QList<QPointF> dots = dotgrid::dots(size, centre);
      // About half the world is visible, whatever the centre.
      const double share = double(dots.size()) / dotgrid::landCells().size();
      QVERIFY2(share > 0.25 && share < 0.8, qPrintable(QString::number(share)));
      // A dot's centre may lie up to one radius outside, because part of the dot is still visible
      // at the edge.
      for (const QPointF& p : dots) QVERIFY(p.x() >= -r && p.x() <= size.width() + r);
    }
  }

  void generatedLandTable() {
    const auto cells = dotgrid::landCells();
    QVERIFY2(cells.size() > 1900 && cells.size() < 2400, qPrintable(QString::number(cells.size())));
    // Sorting is checked first, since the next checks look at just the first and last cell to
    // prove that the whole table is in range.
    QVERIFY(std::is_sorted(cells.begin(), cells.end()));
    QVERIFY(cells.front() >= 0 && cells.back() < dotgrid::kColumns * dotgrid::kRows);
    // The first row is the Canadian Arctic and Greenland, as in the original map.
    QVERIFY(cells.front() >= 18 && cells.front() <= 26);

    struct Place {
      const char* name;
      double lat, lon;
      bool land;
    };
    const Place places[] = {
        {"central Africa", 0.0, 22.0, true},
        {"Sahara", 23.0, 10.0, true},
        {"Siberia", 62.0, 100.0, true},
        {"Amazon", -5.0, -62.0, true},
        {"central Australia", -25.0, 134.0, true},
        {"Mongolia", 46.0, 103.0, true},
        {"US midwest", 40.0, -98.0, true},
        {"Greenland", 72.0, -40.0, true},
        {"central Pacific", 0.0, -150.0, false},
        {"north Atlantic", 40.0, -40.0, false},
        {"Indian Ocean", -20.0, 80.0, false},
        {"south Pacific", -45.0, -120.0, false},
        {"south Atlantic", -30.0, -15.0, false},
        {"Arctic Ocean north of Alaska", 76.0, -160.0, false},
    };
    for (const auto& p : places) QVERIFY2(landAt(p.lat, p.lon) == p.land, p.name);
  }
};

QTEST_MAIN(DotMapTest)
#include "dot_map_test.moc"
