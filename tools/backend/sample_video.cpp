/*
 * Builds a short uncompressed AVI clip in memory: a glowing disc moving in an arc over a shaded
 * background. Frame paints one picture as I420 planes, and SampleVideo wraps the pictures in RIFF
 * chunks together with the headers and an index. Chunks are built from the inside out, because
 * each one stores the size of its finished contents. The constants below set the size, rate and
 * length for both the painting and the headers.
 */
#include "tools/backend/sample_video.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace backend {
namespace {

// Width and height must stay even, since the colour planes hold one sample per 2 x 2 block. Thirty
// frames at 10 per second make a three-second clip.
constexpr int kWidth = 256;
constexpr int kHeight = 144;
constexpr int kFps = 10;
constexpr int kFrames = 30;

// RIFF stores integers with the least significant byte first.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

std::string Chunk(const char* id, const std::string& data) {
  std::string out(id, 4);
  Put32(out, static_cast<uint32_t>(data.size()));
  out += data;
  // RIFF chunks start on even offsets, so odd data gets a padding byte that the size field leaves
  // out. Five bytes of data are stored with size 5 but take 14 bytes with the header.
  if (data.size() % 2) out.push_back('\0');
  return out;
}

std::string List(const char* type, const std::string& data) {
  // The list type is part of the contents, so the size includes its four bytes.
  return Chunk("LIST", std::string(type, 4) + data);
}

struct Yuv {
  uint8_t y, u, v;
};

// BT.601 studio range, as decoders expect for I420.
Yuv ToYuv(double r, double g, double b) {
  // Inputs run from 0 to 255. Black gives a luma of 16 and white 235; greys give 128 in both
  // colour channels.
  auto clamp = [](double x) {
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, x))));
  };
  return {clamp(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256),
          clamp(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256),
          clamp(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256)};
}

std::string Frame(int index) {
  // Runs from 0 to 29/30. The disc starts at (40, 79.2) and reaches the top of its arc at frame
  // 15, at about (128, 49.2).
  const double t = static_cast<double>(index) / kFrames;
  const double cx = 40 + t * (kWidth - 80);
  const double cy = kHeight * 0.55 - std::sin(t * 3.14159) * 30;
  const double radius = 22;
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const double k = static_cast<double>(row) / kHeight;
      double r = 16 + 60 * k + 20 * t, g = 24 + 10 * k, b = 70 + 50 * (1 - k);
      const double d = std::hypot(col - cx, row - cy);
      if (d < radius + 10) {  // a soft glow, then the disc
        // The glow fades from 0.35 at the disc's edge to 0 ten pixels out; halfway, at a distance
        // of 27, it is 0.175. Values inside the disc are overwritten below.
        const double glow = std::fmax(0.0, 1 - (d - radius) / 10) * 0.35;
        r += (242 - r) * glow, g += (191 - g) * glow, b += (69 - b) * glow;
      }
      if (d < radius) r = 242, g = 191, b = 69;
      const Yuv p = ToYuv(r, g, b);
      y[row * kWidth + col] = p.y;
      // The top-left pixel of each 2 x 2 block supplies the colour for the whole block.
      if (row % 2 == 0 && col % 2 == 0) {
        u[(row / 2) * (kWidth / 2) + col / 2] = p.u;
        v[(row / 2) * (kWidth / 2) + col / 2] = p.v;
      }
    }
  }
  // I420 wants the whole Y plane first, then U, then V.
  std::string out(y.begin(), y.end());
  out.append(u.begin(), u.end());
  out.append(v.begin(), v.end());
  return out;
}

}  // namespace

std::string SampleVideo() {
  // One byte of luma per pixel plus two quarter-size planes: 36864 + 9216 + 9216 = 55296 bytes.
  const uint32_t frameSize = kWidth * kHeight * 3 / 2;

  std::string avih;
  Put32(avih, 1000000 / kFps);    // microseconds per frame
  Put32(avih, frameSize * kFps);  // max bytes per second
  Put32(avih, 0);                 // padding granularity
  Put32(avih, 0x10);              // AVIF_HASINDEX
  Put32(avih, kFrames);
  Put32(avih, 0);          // initial frames
  Put32(avih, 1);          // streams
  Put32(avih, frameSize);  // suggested buffer size
  Put32(avih, kWidth);
  Put32(avih, kHeight);
  for (int i = 0; i < 4; ++i) Put32(avih, 0);

  std::string strh = "vidsI420";
  Put32(strh, 0);     // flags
  Put16(strh, 0);     // priority
  Put16(strh, 0);     // language
  Put32(strh, 0);     // initial frames
  // Rate divided by scale gives the frames per second, so 10 / 1 here.
  Put32(strh, 1);     // scale
  Put32(strh, kFps);  // rate
  Put32(strh, 0);     // start
  Put32(strh, kFrames);
  Put32(strh, frameSize);
  Put32(strh, 0xFFFFFFFF);  // quality
  Put32(strh, 0);           // sample size
  for (int v : {0, 0, kWidth, kHeight}) Put16(strh, static_cast<uint16_t>(v));

  std::string strf;  // BITMAPINFOHEADER
  Put32(strf, 40);
  Put32(strf, kWidth);
  Put32(strf, kHeight);
  Put16(strf, 1);
  // Bits per pixel: 55296 bytes * 8 / 36864 pixels = 12.
  Put16(strf, 12);
  strf += "I420";
  Put32(strf, frameSize);
  for (int i = 0; i < 4; ++i) Put32(strf, 0);

  const std::string hdrl =
      List("hdrl", Chunk("avih", avih) + List("strl", Chunk("strh", strh) + Chunk("strf", strf)));
  std::string movi, index;
  // Index offsets count from the "movi" type word, so the first chunk sits at 4. Each chunk takes
  // 55296 bytes plus an 8-byte header, which puts the second at 55308.
  uint32_t offset = 4;
  for (int i = 0; i < kFrames; ++i) {
    const std::string chunk = Chunk("00dc", Frame(i));
    index += "00dc";
    Put32(index, 0x10);  // key frame
    Put32(index, offset);
    Put32(index, frameSize);
    movi += chunk;
    offset += static_cast<uint32_t>(chunk.size());
  }
  const std::string body = std::string("AVI ") + hdrl + List("movi", movi) + Chunk("idx1", index);
  std::string file = "RIFF";
  // The RIFF size covers all that follows the field, including the "AVI " word.
  Put32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

}  // namespace backend
