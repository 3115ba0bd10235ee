// Paints the app's own images (the logo) so no binary art lives in the repo.
// Usage: velmora_assetgen <output folder> [<icon theme folder>]
// With an icon theme folder it also writes the logo as the desktop's app icon
// in the freedesktop sizes: <folder>/<N>x<N>/apps/velmoravpn.png.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

QImage paintLogo(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;

  // Tile: deep navy with a soft blue light from the top.
  QPainterPath tile;
  tile.addRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  QLinearGradient bg(0, 0, s, s);
  bg.setColorAt(0, QColor(0x16, 0x1C, 0x2E));
  bg.setColorAt(1, QColor(0x0B, 0x0E, 0x17));
  p.fillPath(tile, bg);
  QRadialGradient light(QPointF(s * 0.5, s * 0.1), s * 0.75);
  light.setColorAt(0, QColor(0x3D, 0xA9, 0xFF, 90));
  light.setColorAt(1, QColor(0x3D, 0xA9, 0xFF, 0));
  p.fillPath(tile, light);

  // Shield in brand gold.
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.17);
  shield.cubicTo(s * 0.62, s * 0.24, s * 0.72, s * 0.26, s * 0.78, s * 0.26);
  shield.cubicTo(s * 0.78, s * 0.55, s * 0.68, s * 0.73, s * 0.5, s * 0.84);
  shield.cubicTo(s * 0.32, s * 0.73, s * 0.22, s * 0.55, s * 0.22, s * 0.26);
  shield.cubicTo(s * 0.28, s * 0.26, s * 0.38, s * 0.24, s * 0.5, s * 0.17);
  shield.closeSubpath();
  QLinearGradient gold(0, s * 0.17, 0, s * 0.84);
  gold.setColorAt(0, QColor(0xF2, 0xC8, 0x5B));
  gold.setColorAt(1, QColor(0xD6, 0xA2, 0x1E));
  p.fillPath(shield, gold);

  // A "V" cut out of the shield.
  QPainterPath v;
  v.moveTo(s * 0.36, s * 0.36);
  v.lineTo(s * 0.445, s * 0.36);
  v.lineTo(s * 0.5, s * 0.55);
  v.lineTo(s * 0.555, s * 0.36);
  v.lineTo(s * 0.64, s * 0.36);
  v.lineTo(s * 0.535, s * 0.67);
  v.lineTo(s * 0.465, s * 0.67);
  v.closeSubpath();
  p.fillPath(v, QColor(0x10, 0x14, 0x22));
  p.end();
  return img;
}

// The sizes desktops ask the hicolor theme for.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

bool writeIcons(const QString& themeDir) {
  for (int size : kIconSizes) {
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(themeDir, QString::number(size));
    if (!QDir().mkpath(dir) || !paintLogo(size).save(dir + QStringLiteral("/velmoravpn.png")))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder> [<icon theme folder>]\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  if (!paintLogo(512).save(QDir(dir).filePath(QStringLiteral("logo.png")))) {
    std::fprintf(stderr, "cannot write logo.png\n");
    return 1;
  }
  if (argc > 2 && !writeIcons(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot write the app icons\n");
    return 1;
  }
  return 0;
}
