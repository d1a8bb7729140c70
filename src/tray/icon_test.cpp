#include "tray/icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace quarnel::tray {
namespace {

std::uint32_t le16(const base::Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(const base::Bytes& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// The four bytes (blue, green, red, alpha) of the pixel at column x, row y (0 at the top).
struct Pixel {
  std::uint8_t b, g, r, a;
};
Pixel pixel(const base::Bytes& icon, int x, int y) {
  const std::size_t at = 62 + 4 * (static_cast<std::size_t>(31 - y) * 32 + x);
  return {icon[at], icon[at + 1], icon[at + 2], icon[at + 3]};
}

TEST(IconTest, HeadersDescribeOne32BitImageWithItsMask) {
  const base::Bytes icon = Icon(kGreen);
  ASSERT_EQ(icon.size(), 4286u);
  EXPECT_EQ(le16(icon, 0), 0u);
  EXPECT_EQ(le16(icon, 2), 1u);
  EXPECT_EQ(le16(icon, 4), 1u);
  EXPECT_EQ(icon[6], 32);
  EXPECT_EQ(icon[7], 32);
  EXPECT_EQ(icon[8], 0);
  EXPECT_EQ(icon[9], 0);
  EXPECT_EQ(le16(icon, 10), 1u);
  EXPECT_EQ(le16(icon, 12), 32u);
  EXPECT_EQ(le32(icon, 14), 4264u);
  EXPECT_EQ(le32(icon, 18), 22u);
  EXPECT_EQ(le32(icon, 22), 40u);
  EXPECT_EQ(le32(icon, 26), 32u);
  EXPECT_EQ(le32(icon, 30), 64u);  // the colour rows and the mask's
  EXPECT_EQ(le16(icon, 34), 1u);
  EXPECT_EQ(le16(icon, 36), 32u);
  EXPECT_EQ(le32(icon, 38), 0u);
  EXPECT_EQ(le32(icon, 42), 4224u);
  for (std::size_t at : {46u, 50u, 54u, 58u}) EXPECT_EQ(le32(icon, at), 0u) << at;
  for (std::size_t at = 4158; at < icon.size(); ++at) ASSERT_EQ(icon[at], 0) << at;
  // The bottom-left pixel comes first, in blue, green, red, alpha.
  EXPECT_EQ(icon[62], 79);
  EXPECT_EQ(icon[63], 160);
  EXPECT_EQ(icon[64], 46);
  EXPECT_EQ(icon[65], 0);
}

TEST(IconTest, EachDotIsTheSameDiscInItsColour) {
  struct Case {
    Dot dot;
    std::uint8_t r, g, b, a;
  };
  for (const Case& c : {Case{kGrey, 138, 143, 152, 255}, Case{kGreen, 46, 160, 79, 255},
                        Case{kAmber, 224, 155, 19, 255}, Case{kRed, 209, 59, 59, 255}}) {
    SCOPED_TRACE(c.dot);
    const base::Bytes icon = Icon(c.dot);
    ASSERT_EQ(icon.size(), kIconFileSize);
    EXPECT_EQ(icon, Icon(c.dot));
    std::map<int, int> alphas;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const Pixel p = pixel(icon, x, y);
        // The colour is there also where the pixel is transparent.
        ASSERT_EQ(p.r, c.r);
        ASSERT_EQ(p.g, c.g);
        ASSERT_EQ(p.b, c.b);
        ++alphas[p.a];
      }
    }
    EXPECT_EQ(alphas, (std::map<int, int>{{0, 376}, {127, 88}, {255, 560}}));
    // The cut-offs of full and half coverage, on row 15.
    EXPECT_EQ(pixel(icon, 15, 15).a, 255);  // d = 0.5
    EXPECT_EQ(pixel(icon, 3, 15).a, 255);   // d = 156.5
    EXPECT_EQ(pixel(icon, 2, 15).a, 127);   // d = 182.5
    EXPECT_EQ(pixel(icon, 1, 15).a, 0);     // d = 210.5
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
      EXPECT_EQ(pixel(icon, x, y).a, 0);
    }
  }
}

TEST(IconTest, AnyOtherDotIsFullyTransparent) {
  const base::Bytes red = Icon(kRed);
  for (Dot dot : {kNoDot, 4, 1000}) {
    const base::Bytes icon = Icon(dot);
    ASSERT_EQ(icon.size(), kIconFileSize);
    EXPECT_TRUE(std::equal(icon.begin(), icon.begin() + 62, red.begin()));  // the same headers
    for (std::size_t at = 62; at < icon.size(); ++at) ASSERT_EQ(icon[at], 0) << dot << " " << at;
  }
}

}  // namespace
}  // namespace quarnel::tray
