// The monitors of the virtual screen (RandR monitors) and which of them
// holds a point or a window.
//
// Coordinates are physical pixels of the virtual screen, whose top-left
// corner is (0, 0); a monitor's area is its full rectangle (no work area).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace platform {

struct ScreenArea {
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const ScreenArea&) const = default;
  bool empty() const { return width == 0 || height == 0; }
  bool contains(int64_t x, int64_t y) const {
    return x >= left && y >= top && x < int64_t(left) + width && y < int64_t(top) + height;
  }
};

// The active monitors, in the server's order: RandR 1.5 monitors (so a
// screen split with `xrandr --setmonitor` counts as several), else the whole
// root window. Any thread; a round trip to the display.
vorelin::Result<std::vector<ScreenArea>> list_monitors();

// The monitor holding the point, else the one nearest to it; nothing only
// when the list is empty. Ties go to the first in the list.
std::optional<ScreenArea> monitor_at_point(const std::vector<ScreenArea>& monitors, int32_t x, int32_t y);

// The monitor sharing the largest part of the area, else the one nearest to
// it; nothing only when the list is empty.
std::optional<ScreenArea> monitor_for_area(const std::vector<ScreenArea>& monitors, const ScreenArea& area);

}  // namespace platform
