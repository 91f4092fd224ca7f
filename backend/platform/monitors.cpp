/*
 * Picks the monitor for a point or an area from the list the caller passes in. Both lookups first
 * seek a direct hit, by containment or largest overlap, and otherwise share one nearest-gap
 * search. Edges are summed in 64 bits so that left + width cannot overflow.
 */
#include "platform/monitors.h"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

// The squared distance between two areas (0 when they touch or overlap).
uint64_t gap2(const ScreenArea& a, int64_t l, int64_t t, int64_t r, int64_t b) {
  // Spans are half-open, so the gap counts up to the nearest pixel inside: a monitor ending at
  // 1920 is 1 away from a point at x = 1920.
  auto axis = [](int64_t lo1, int64_t hi1, int64_t lo2, int64_t hi2) -> int64_t {
    if (hi1 <= lo2) return lo2 - hi1 + 1;
    if (hi2 <= lo1) return lo1 - hi2 + 1;
    return 0;
  };
  int64_t dx = axis(a.left, int64_t(a.left) + a.width, l, r);
  int64_t dy = axis(a.top, int64_t(a.top) + a.height, t, b);
  return uint64_t(dx * dx + dy * dy);
}

std::optional<ScreenArea> nearest(const std::vector<ScreenArea>& monitors, int64_t l, int64_t t, int64_t r, int64_t b) {
  std::optional<ScreenArea> best;
  uint64_t best_gap = std::numeric_limits<uint64_t>::max();
  for (const auto& m : monitors) {
    uint64_t g = gap2(m, l, t, r, b);
    if (g < best_gap) {
      best_gap = g;
      best = m;
    }
  }
  return best;
}

}  // namespace

std::optional<ScreenArea> monitor_at_point(const std::vector<ScreenArea>& monitors, int32_t x, int32_t y) {
  for (const auto& m : monitors)
    if (m.contains(x, y)) return m;
  return nearest(monitors, x, y, int64_t(x) + 1, int64_t(y) + 1);
}

std::optional<ScreenArea> monitor_for_area(const std::vector<ScreenArea>& monitors, const ScreenArea& area) {
  const int64_t l = area.left, t = area.top, r = l + area.width, b = t + area.height;
  std::optional<ScreenArea> best;
  int64_t best_overlap = 0;
  for (const auto& m : monitors) {
    int64_t w = std::min<int64_t>(r, int64_t(m.left) + m.width) - std::max<int64_t>(l, m.left);
    int64_t h = std::min<int64_t>(b, int64_t(m.top) + m.height) - std::max<int64_t>(t, m.top);
    // Both sides must be positive, since two negative ones would multiply to a positive area.
    if (w > 0 && h > 0 && w * h > best_overlap) {
      best_overlap = w * h;
      best = m;
    }
  }
  if (best) return best;
  return nearest(monitors, l, t, std::max(r, l + 1), std::max(b, t + 1));
}

}  // namespace platform
