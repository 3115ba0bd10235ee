/*
 * Paints app logos and phone screenshots in memory and serves them as PNG files. A request's path
 * gives a name and a kind; the name picks two colours, Logo or Screenshot draws shapes on a
 * Canvas, and EncodePng turns the pixels into a file. Shapes are blended in call order, so later
 * ones cover earlier ones, and Gradient comes first to make the canvas opaque. Nothing is cached
 * here: each request paints its picture again.
 */
#include "tools/backend/sample_images.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace backend {
namespace {

struct Rgb {
  double r, g, b;
};

// A small canvas: straight alpha over an opaque background.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 4, 0) {}

  void Gradient(Rgb from, Rgb to) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        // Averages the progress across and down, giving a diagonal blend from 0 at the top left to
        // just under 1 at the bottom right. On a 128 x 128 canvas the last pixel gets 127/128.
        const double t = (static_cast<double>(x) / w_ + static_cast<double>(y) / h_) / 2;
        Blend(x, y,
              {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
               from.b + (to.b - from.b) * t},
              1);
      }
  }
  // A rounded rectangle with anti-aliased corners.
  void RoundRect(double x0, double y0, double w, double h, double radius, Rgb c, double alpha) {
    // The loops are clipped to the canvas because Blend does no bounds check. Rounding the far
    // edge up includes partly covered pixels.
    for (int y = std::max(0, static_cast<int>(y0));
         y < std::min(h_, static_cast<int>(std::ceil(y0 + h))); ++y)
      for (int x = std::max(0, static_cast<int>(x0));
           x < std::min(w_, static_cast<int>(std::ceil(x0 + w))); ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // (cx, cy) is the nearest point of the inner rectangle left after shrinking each side by
        // the radius. The radius must not exceed half the width or height, or the clamp limits
        // would cross.
        const double cx = std::clamp(px, x0 + radius, x0 + w - radius);
        const double cy = std::clamp(py, y0 + radius, y0 + h - radius);
        const double d = std::hypot(px - cx, py - cy) - radius;
        // Turns the distance from the outline into coverage: 0.5 inside or deeper gives 1, on the
        // outline 0.5, and 0.5 outside or further 0.
        const double cover = std::clamp(0.5 - d, 0.0, 1.0);
        if (cover > 0) Blend(x, y, c, alpha * cover);
      }
  }
  void Circle(double cx, double cy, double r, Rgb c, double alpha) {
    // With a radius of half the side, the inner rectangle shrinks to the centre point, so the
    // distance is measured from there.
    RoundRect(cx - r, cy - r, 2 * r, 2 * r, r, c, alpha);
  }

  std::string Png() const { return EncodePng(w_, h_, std::string(px_.begin(), px_.end())); }

 private:
  void Blend(int x, int y, Rgb c, double a) {
    unsigned char* p =
        reinterpret_cast<unsigned char*>(&px_[(static_cast<size_t>(y) * w_ + x) * 4]);
    // Colours run from 0 to 1 and stored bytes from 0 to 255. White at alpha 0.95 over a byte of
    // 100 gives 5 + 242.25, stored as 247.
    auto mix = [a](unsigned char old, double v) {
      return static_cast<unsigned char>(
          std::lround(old * (1 - a) + std::clamp(v, 0.0, 1.0) * 255 * a));
    };
    p[0] = mix(p[0], c.r);
    p[1] = mix(p[1], c.g);
    p[2] = mix(p[2], c.b);
    p[3] = static_cast<unsigned char>(
        std::lround(std::min(255.0, p[3] + 255 * a * (1 - p[3] / 255.0))));
  }

  int w_, h_;
  std::string px_;
};

const Rgb kWhite{1, 1, 1};

// Two colours picked by the name, so every app keeps its own look.
std::pair<Rgb, Rgb> Palette(const std::string& name) {
  static const std::pair<Rgb, Rgb> kPalettes[] = {
      {{0.04, 0.52, 0.91}, {0.10, 0.78, 0.95}}, {{0.84, 0.64, 0.12}, {0.95, 0.40, 0.20}},
      {{0.13, 0.63, 0.42}, {0.30, 0.83, 0.54}}, {{0.55, 0.25, 0.85}, {0.90, 0.30, 0.60}},
      {{0.90, 0.25, 0.25}, {0.98, 0.55, 0.30}}, {{0.15, 0.20, 0.35}, {0.35, 0.45, 0.70}}};
  // There are six palettes, so different names can share one. The standard promises equal hashes
  // for equal names only within one run of the program.
  size_t h = std::hash<std::string>{}(name);
  return kPalettes[h % std::size(kPalettes)];
}

std::string Logo(const std::string& name) {
  auto [a, b] = Palette(name);
  Canvas c(128, 128);
  c.Gradient(a, b);
  c.Circle(64, 64, 34, kWhite, 0.95);
  // The smaller disc in the first colour turns the white one into a ring.
  c.Circle(64, 64, 18, a, 1);
  return c.Png();
}

std::string Screenshot(const std::string& name, int n) {
  auto [a, b] = Palette(name);
  Canvas c(360, 640);
  c.Gradient({0.95, 0.96, 0.98}, {0.86, 0.89, 0.94});
  c.RoundRect(0, 0, 360, 84, 0, a, 1);  // app bar
  // The title bar's width varies with the picture number: 170 for n = 1, 190 for n = 2, 150 for n
  // = 3.
  c.RoundRect(20, 36, 150 + 20 * (n % 3), 20, 10, kWhite, 0.9);
  c.RoundRect(20, 108, 320, 170, 18, b, 0.85);  // hero card
  c.Circle(80, 193, 36, kWhite, 0.9);
  for (int i = 0; i < 4; ++i) {  // list rows
    // Rows start at 300, 378, 456 and 534; the last ends at 598, inside the 640-pixel height.
    const double y = 300 + i * 78;
    c.RoundRect(20, y, 320, 64, 14, kWhite, 1);
    c.Circle(52, y + 32, 18, i % 2 ? a : b, 0.9);
    c.RoundRect(82, y + 18, 180 - 25 * ((i + n) % 3), 12, 6, {0.55, 0.59, 0.66}, 1);
    c.RoundRect(82, y + 38, 120, 10, 5, {0.78, 0.81, 0.86}, 1);
  }
  return c.Png();
}

// PNG stores integers with the most significant byte first.
void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The length field counts the data alone, while the checksum covers the type and the data. The
// type must have four characters.
void Chunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out,
         static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string EncodePng(int width, int height, const std::string& rgba) {
  std::string raw;
  // Each row takes one byte more than its pixels, for the filter type that PNG puts in front of
  // it.
  raw.reserve(static_cast<size_t>(height) * (width * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(rgba, static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
  }
  // compressBound gives the worst-case size for the buffer; compress2 then writes the real size
  // back, and the resize drops the unused tail.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  packed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, static_cast<uint32_t>(width));
  PutU32(header, static_cast<uint32_t>(height));
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

void MountSampleImages(httplib::Server& server) {
  server.Get(R"(/media/apps/([a-z]+)-(logo|[1-9])\.png)", [](const httplib::Request& req,
                                                             httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string which = req.matches[2];
    // The route pattern admits just "logo" or one digit from 1 to 9, so the subtraction gives a
    // number in that range.
    res.set_content(which == "logo" ? Logo(name) : Screenshot(name, which[0] - '0'), "image/png");
  });
}

}  // namespace backend
