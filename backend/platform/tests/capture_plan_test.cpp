// The pixel conversion of screen images and the plan that rebuilds the area
// of our excluded windows from the windows beneath.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/cover_plan.h"
#include "platform/pixel_format.h"

using namespace platform;

namespace {

std::array<int, 4> convert_one(const std::vector<uint8_t>& src, const PixelLayout& l) {
  uint8_t out[4] = {1, 2, 3, 4};
  convert_to_bgra(src.data(), l, 1, out);
  return {out[0], out[1], out[2], out[3]};
}

int64_t area_of(const std::vector<Box>& boxes) {
  int64_t a = 0;
  for (auto& b : boxes) a += b.w * b.h;
  return a;
}

}  // namespace

TEST(PixelFormat, Layouts) {
  struct Case {
    const char* what;
    PixelLayout layout;
    std::vector<uint8_t> src;
    std::array<int, 4> bgra;
  };
  const Case cases[] = {
      {"24-bit colour in 32 bits, pad byte ignored", PixelLayout{}, {10, 20, 30, 0}, {10, 20, 30, 255}},
      {"red and blue swapped",
       PixelLayout{32, 0x0000ff, 0x00ff00, 0xff0000, false},
       {10, 20, 30, 99},
       {30, 20, 10, 255}},
      {"big-endian pixels", PixelLayout{32, 0xff0000, 0x00ff00, 0x0000ff, true}, {0, 30, 20, 10}, {10, 20, 30, 255}},
      {"30-bit: every channel 1023",
       PixelLayout{32, 0x3ff00000, 0x000ffc00, 0x000003ff, false},
       {0xff, 0xff, 0xff, 0x3f},
       {255, 255, 255, 255}},
      {"30-bit: top 8 bits of each channel",
       PixelLayout{32, 0x3ff00000, 0x000ffc00, 0x000003ff, false},
       // r = 0x200 (512), g = 0x0ff (255), b = 0x004 (4)
       {0x04, 0xfc, 0x03, 0x20},
       {1, 63, 128, 255}},
      {"16-bit 5-6-5 white", PixelLayout{16, 0xf800, 0x07e0, 0x001f, false}, {0xff, 0xff}, {255, 255, 255, 255}},
      {"16-bit 5-6-5 pure red", PixelLayout{16, 0xf800, 0x07e0, 0x001f, false}, {0x00, 0xf8}, {0, 0, 255, 255}},
      {"24-bit packed", PixelLayout{24, 0xff0000, 0x00ff00, 0x0000ff, false}, {7, 8, 9}, {7, 8, 9, 255}},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(layout_supported(c.layout)) << c.what;
    EXPECT_EQ(convert_one(c.src, c.layout), c.bgra) << c.what;
  }
  EXPECT_FALSE(layout_supported(PixelLayout{8, 0xe0, 0x1c, 0x03, false}));
  EXPECT_FALSE(layout_supported(PixelLayout{32, 0, 0, 0, false}));
  EXPECT_FALSE(layout_supported(PixelLayout{32, 0xf0f000, 0xff00, 0xff, false}));  // not contiguous
}

TEST(BoxArithmetic, IntersectAndSubtract) {
  EXPECT_EQ(intersect(Box{0, 0, 10, 10}, Box{5, 5, 10, 10}), (Box{5, 5, 5, 5}));
  EXPECT_TRUE(intersect(Box{0, 0, 10, 10}, Box{10, 0, 5, 5}).empty());
  auto ring = subtract(Box{0, 0, 10, 10}, Box{3, 3, 4, 4});
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(area_of(ring), 100 - 16);
  for (size_t i = 0; i < ring.size(); ++i)
    for (size_t j = i + 1; j < ring.size(); ++j) EXPECT_TRUE(intersect(ring[i], ring[j]).empty());
  EXPECT_EQ(subtract(Box{0, 0, 10, 10}, Box{20, 20, 1, 1}), (std::vector<Box>{{0, 0, 10, 10}}));
  EXPECT_TRUE(subtract(Box{2, 2, 3, 3}, Box{0, 0, 10, 10}).empty());
}

TEST(CoverPlan, NothingToDoWithoutAnExcludedWindowInside) {
  std::vector<CoverLayer> layers = {{{500, 500, 100, 100}, true}, {{0, 0, 1920, 1080}, false}};
  auto plan = plan_cover(Box{0, 0, 100, 100}, layers);
  EXPECT_FALSE(plan.needed);
  EXPECT_TRUE(plan.pieces.empty());
}

TEST(CoverPlan, FillsFromTheHighestWindowBeneath) {
  // Top to bottom: our overlay over two windows, the lower one bigger.
  std::vector<CoverLayer> layers = {
      {{100, 100, 200, 100}, true},  // 0: ours
      {{150, 0, 100, 400}, false},   // 1: a narrow window beneath it
      {{0, 0, 1000, 1000}, false},   // 2: a big window at the bottom
  };
  auto plan = plan_cover(Box{0, 0, 400, 400}, layers);
  ASSERT_TRUE(plan.needed);
  EXPECT_TRUE(plan.background.empty());
  int64_t from1 = 0, from2 = 0;
  for (auto& p : plan.pieces) {
    ASSERT_NE(p.layer, 0u);
    // every piece lies inside the overlay and inside its source window
    EXPECT_EQ(intersect(p.area, layers[0].area), p.area);
    EXPECT_EQ(intersect(p.area, layers[p.layer].area), p.area);
    (p.layer == 1 ? from1 : from2) += p.area.w * p.area.h;
  }
  EXPECT_EQ(from1, 100 * 100);  // the part of the overlay over the narrow window
  EXPECT_EQ(from2, 200 * 100 - 100 * 100);
}

TEST(CoverPlan, WindowsAboveOursStayAndExcludedOnesBeneathAreSkipped) {
  std::vector<CoverLayer> layers = {
      {{0, 0, 50, 50}, false},    // 0: someone else's window above ours: stays as captured
      {{0, 0, 100, 100}, true},   // 1: ours
      {{0, 0, 100, 60}, true},    // 2: another of ours beneath
      {{0, 50, 100, 50}, false},  // 3: a window at the bottom, lower half
  };
  auto plan = plan_cover(Box{0, 0, 100, 100}, layers);
  ASSERT_TRUE(plan.needed);
  int64_t pieces = 0;
  for (auto& p : plan.pieces) {
    EXPECT_EQ(p.layer, 3u);
    pieces += p.area.w * p.area.h;
  }
  EXPECT_EQ(pieces, 100 * 50);
  // The upper half outside window 0 has nothing beneath but the background.
  EXPECT_EQ(area_of(plan.background), 100 * 50 - 50 * 50);
  for (auto& b : plan.background) EXPECT_TRUE(intersect(b, layers[0].area).empty());
}
