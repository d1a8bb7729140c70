// Drawing the tray's dot in one of four colours into a 32x32 icon file.
#include "tray/icon.h"

#include <array>
#include <cstdint>

namespace quarnel::tray {
namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

Rgba colourOf(Dot dot) {
  static constexpr std::array<Rgba, 4> kColours = {{
      {138, 143, 152, 255},  // grey
      {46, 160, 79, 255},    // green
      {224, 155, 19, 255},   // amber
      {209, 59, 59, 255},    // red
  }};
  if (dot < 0 || dot >= static_cast<Dot>(kColours.size())) return {0, 0, 0, 0};
  return kColours[static_cast<std::size_t>(dot)];
}

constexpr std::uint32_t kHeaderSize = 40;
constexpr std::uint32_t kDirectorySize = 22;  // the file's header and its one entry
constexpr std::uint32_t kPixelBytes = kIconSide * kIconSide * 4;
constexpr std::uint32_t kMaskBytes = kIconSide * 4;  // one bit a pixel, rows of 4 bytes
constexpr std::uint32_t kImageBytes = kHeaderSize + kPixelBytes + kMaskBytes;

void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Full inside radius 13.5, half on the ring out to 14.5, nothing beyond; in quarters of a pixel
// so that the centre (15.5, 15.5) and the radii stay whole numbers.
std::uint8_t alphaAt(int x, int y, std::uint8_t alpha) {
  const int dx = 2 * x - 31;
  const int dy = 2 * y - 31;
  const int d4 = dx * dx + dy * dy;  // 4 times the squared distance
  if (d4 <= 729) return alpha;       // 4 * 182.25
  if (d4 <= 841) return alpha / 2;   // 4 * 210.25; the half is cut to a whole number
  return 0;
}

}  // namespace

base::Bytes Icon(Dot dot) {
  const Rgba c = colourOf(dot);
  base::Bytes out;
  out.reserve(kIconFileSize);
  // The file's header: reserved, type 1 (icon), one image.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // Its one entry: 32x32, no palette, 1 plane, 32 bits a pixel, where the image is.
  out.push_back(kIconSide);
  out.push_back(kIconSide);
  out.push_back(0);
  out.push_back(0);
  put16(out, 1);
  put16(out, 32);
  put32(out, kImageBytes);
  put32(out, kDirectorySize);
  // The image's header: its height counts the colour rows and the mask's together.
  put32(out, kHeaderSize);
  put32(out, kIconSide);
  put32(out, 2 * kIconSide);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // no compression
  put32(out, kPixelBytes + kMaskBytes);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  // Blue, green, red, alpha; the bottom row first. The colour stays where the alpha is 0.
  for (int y = kIconSide - 1; y >= 0; --y) {
    for (int x = 0; x < kIconSide; ++x) {
      out.push_back(c.b);
      out.push_back(c.g);
      out.push_back(c.r);
      out.push_back(alphaAt(x, y, c.a));
    }
  }
  out.resize(out.size() + kMaskBytes, 0);
  return out;
}

}  // namespace quarnel::tray
