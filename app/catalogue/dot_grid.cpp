/*
 * Turns longitudes and latitudes into canvas coordinates for the dot map and the pulse.
 * `centreFor` picks the longitude in the middle of the canvas, and `offset` and `project` both
 * work from it, so dots and pulse line up only when given the same centre. Nothing is kept between
 * calls.
 */
#include "app/catalogue/dot_grid.h"

#include <algorithm>
#include <cmath>

#include "app/catalogue/country.h"

namespace dotgrid {
namespace {

constexpr int kLand[] = {
#include "land_cells.inc"
    -1};  // end mark, so an empty table still compiles

}  // namespace

// Leaves out the end mark, so an empty table gives an empty span.
std::span<const int> landCells() { return {kLand, std::size(kLand) - 1}; }

// The binary search needs the table in increasing order. `column` must be within 0 to 131: row 0,
// column 132 would test row 1, column 0.
bool isLand(int row, int column) {
  const auto cells = landCells();
  return std::binary_search(cells.begin(), cells.end(), row * kColumns + column);
}

Centre centreFor(const QString& countryCode) {
  const auto& table = country::coordinates();
  const auto it = table.constFind(countryCode.toUpper());
  if (it == table.cend()) return {};
  return {it->second - kCentreShift, QPointF(it->second, it->first)};
}

// For width 1000 and centre 105 the world is 1900 wide and its left edge lies at about -1004.
double offset(double width, double centre) {
  const double world = kWorldWidths * width;
  if (world <= 0) return 0;
  double o = std::fmod(width / 2 - (centre + 180.0) / 360.0 * world, world);
  if (o < 0) o += world;  // fmod keeps the sign; make it [0, world)
  if (o > 0) o -= world;
  return o;
}

QPointF project(const QSizeF& size, double latitude, double longitude, double centre) {
  const double world = kWorldWidths * size.width();
  return {size.width() / 2 + (longitude - centre) / 360.0 * world,
          (kTopLatitude - latitude) / kLatitudeSpan * size.height()};
}

std::optional<QPointF> pulsePoint(const QSizeF& size, const QString& countryCode) {
  const Centre c = centreFor(countryCode);
  // The loops below step by the world width, which must be positive for them to end.
  if (!c.point || size.width() <= 0) return std::nullopt;
  // The point holds longitude in x and latitude in y, while `project` takes latitude first.
  QPointF p = project(size, c.point->y(), c.point->x(), c.longitude);
  const double world = kWorldWidths * size.width();
  while (p.x() < 0) p.rx() += world;
  while (p.x() > size.width()) p.rx() -= world;
  return p;
}

double fade(double y, double height) {
  if (height <= 0) return 0;
  const double t = y / height;
  if (t <= 0 || t >= 1) return 0;
  if (t < 0.12) return t / 0.12;
  if (t <= 0.60) return 1;
  // Falls evenly over the last 40 %: at 80 % of the height it is 0.5.
  return (1 - t) / 0.40;
}

double dotRadius(const QSizeF& size) {
  const double cellW = kWorldWidths * size.width() / kColumns;
  const double cellH = size.height() / kRows;
  return 0.3 * std::min(cellW, cellH);
}

QList<QPointF> dots(const QSizeF& size, double centre) {
  QList<QPointF> out;
  const double world = kWorldWidths * size.width();
  const double cellW = world / kColumns;
  const double cellH = size.height() / kRows;
  const double r = dotRadius(size);
  const double o = offset(size.width(), centre);
  for (int index : landCells()) {
    const int row = index / kColumns;
    const int column = index % kColumns;
    const double y = (row + 0.5) * cellH;
    // The first copy starts at or left of x = 0, so the following ones fill the canvas up to its
    // right edge.
    for (int k = 0; k < 3; ++k) {
      const double x = (column + 0.5) * cellW + o + k * world;
      if (x >= -r && x <= size.width() + r) out.append({x, y});
    }
  }
  return out;
}

QColor dotColor(bool dark) {
  QColor c(dark ? QStringLiteral("#4A6796") : QStringLiteral("#8EA8CF"));
  c.setAlphaF(dark ? 0.75 : 0.60);
  return c;
}

}  // namespace dotgrid
