#pragma once
// The home screen's dot world map as numbers: a 132 x 49 grid of cells over
// every longitude (-180 at column 0) and the latitudes 78 N to 56 S, drawn
// 1.9 times as wide as the canvas so about half the world shows, wrapped
// horizontally. The land cells are generated at build time from a public
// land dataset (tools/landgen.cpp); nothing here is hand-typed.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <span>

namespace dotgrid {

inline constexpr int kColumns = 132;
inline constexpr int kRows = 49;
inline constexpr double kTopLatitude = 78.0;
inline constexpr double kLatitudeSpan = 134.0;  // 78 N .. 56 S
inline constexpr double kWorldWidths = 1.9;     // world width / canvas width
// The selected country sits at 0.82 of the width: 0.32 x 360 / 1.9.
inline constexpr double kCentreShift = 0.32 * 360.0 / kWorldWidths;
inline constexpr double kDefaultCentre = 105.0;

// Land cell indices (row x 132 + column), increasing.
std::span<const int> landCells();
bool isLand(int row, int column);

// The map's centre longitude for a country code (any case), and whether the
// country has a point (and so a pulse).
struct Centre {
  double longitude = kDefaultCentre;
  std::optional<QPointF> point;  // (longitude, latitude) of the country
};
Centre centreFor(const QString& countryCode);

// x of the world's left edge, in (-1.9W, 0].
double offset(double width, double centre);
// A point on the canvas; x may lie outside it (see pulsePoint).
QPointF project(const QSizeF& size, double latitude, double longitude, double centre);
// The country's point moved by whole world widths into [0, W]; none for a
// country missing from the coordinate table.
std::optional<QPointF> pulsePoint(const QSizeF& size, const QString& countryCode);
// Opacity of the vertical fade at y (0 at the top and bottom edges, 1 from
// 12 % to 60 % of the height).
double fade(double y, double height);
double dotRadius(const QSizeF& size);
// Every visible dot's centre for a canvas and centre longitude.
QList<QPointF> dots(const QSizeF& size, double centre);

QColor dotColor(bool dark);

}  // namespace dotgrid
