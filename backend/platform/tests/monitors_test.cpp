// Which monitor holds a point or a window: containing first, else nearest.
#include <gtest/gtest.h>

#include "platform/monitors.h"

using namespace platform;

namespace {
// Two monitors side by side, a third below the right one and smaller.
const std::vector<ScreenArea> kMonitors = {{0, 0, 960, 1080}, {960, 0, 960, 1080}, {1200, 1080, 800, 600}};
}  // namespace

TEST(MonitorAtPoint, ContainingElseNearest) {
  struct Case {
    int32_t x, y;
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 0},       {959, 1079, 0},  {960, 0, 1},
      {1919, 500, 1},  {1500, 1200, 2}, {-50, 300, 0},  // left of everything
      {5000, 100, 1},                                   // right of everything, level with the right monitor
      {100, 1500, 0},                                   // below the left monitor, far from the third
      {1300, 2000, 2},
  };
  for (auto& c : cases) {
    auto m = monitor_at_point(kMonitors, c.x, c.y);
    ASSERT_TRUE(m) << c.x << "," << c.y;
    EXPECT_EQ(*m, kMonitors[c.want]) << c.x << "," << c.y;
  }
  EXPECT_FALSE(monitor_at_point({}, 0, 0));
}

TEST(MonitorForArea, LargestShareElseNearest) {
  EXPECT_EQ(*monitor_for_area(kMonitors, {900, 100, 200, 100}), kMonitors[1]);  // 60 px left, 140 right
  EXPECT_EQ(*monitor_for_area(kMonitors, {800, 100, 200, 100}), kMonitors[0]);
  EXPECT_EQ(*monitor_for_area(kMonitors, {1900, 1000, 200, 200}), kMonitors[2]);      // 20x80 vs 100x120
  EXPECT_EQ(*monitor_for_area(kMonitors, {-32000, -32000, 100, 100}), kMonitors[0]);  // parked
  EXPECT_EQ(*monitor_for_area(kMonitors, {3000, 1200, 10, 10}), kMonitors[2]);
  EXPECT_FALSE(monitor_for_area({}, {0, 0, 1, 1}));
}
