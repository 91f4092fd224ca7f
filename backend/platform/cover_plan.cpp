/*
 * Walks the windows from the top down while keeping two sets of boxes: pixels no window has
 * claimed, and pixels an excluded window claimed that still lack content. An excluded window moves
 * its share from the first set to the second; any other window fills what it covers of the second.
 * What is left there at the end becomes background.
 */
#include "platform/cover_plan.h"

#include <algorithm>

namespace platform {

Box intersect(const Box& a, const Box& b) {
  int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int64_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return Box{};
  return Box{x0, y0, x1 - x0, y1 - y0};
}

std::vector<Box> subtract(const Box& a, const Box& b) {
  if (a.empty()) return {};
  Box i = intersect(a, b);
  if (i.empty()) return {a};
  std::vector<Box> out;
  // The strips above and below take the full width, the sides only the height of i, so no pixel
  // lands in two boxes. {0,0,10,10} minus {2,3,4,5} gives {0,0,10,3}, {0,8,10,2}, {0,3,2,5} and
  // {6,3,4,5}.
  if (i.y > a.y) out.push_back(Box{a.x, a.y, a.w, i.y - a.y});                                // above
  if (i.y + i.h < a.y + a.h) out.push_back(Box{a.x, i.y + i.h, a.w, a.y + a.h - i.y - i.h});  // below
  if (i.x > a.x) out.push_back(Box{a.x, i.y, i.x - a.x, i.h});                                // left
  if (i.x + i.w < a.x + a.w) out.push_back(Box{i.x + i.w, i.y, a.x + a.w - i.x - i.w, i.h});  // right
  return out;
}

namespace {

std::vector<Box> subtract_all(const std::vector<Box>& set, const Box& b) {
  std::vector<Box> out;
  for (auto& s : set)
    for (auto& piece : subtract(s, b)) out.push_back(piece);
  return out;
}

}  // namespace

CoverPlan plan_cover(const Box& target, const std::vector<CoverLayer>& layers) {
  CoverPlan plan;
  if (target.empty()) return plan;
  std::vector<Box> undecided{target};  // no window above has claimed these pixels
  std::vector<Box> hidden;             // their topmost window is excluded; still to fill
  for (size_t i = 0; i < layers.size(); ++i) {
    const Box& area = layers[i].area;
    if (area.empty()) continue;
    if (layers[i].excluded) {
      for (auto& u : undecided)
        if (Box part = intersect(u, area); !part.empty()) hidden.push_back(part);
    } else {
      // Pieces are taken before the area is cut from hidden; the other order would find nothing
      // left to copy.
      for (auto& h : hidden)
        if (Box part = intersect(h, area); !part.empty()) plan.pieces.push_back(CoverPiece{i, part});
      hidden = subtract_all(hidden, area);
    }
    undecided = subtract_all(undecided, area);
  }
  plan.background = std::move(hidden);
  plan.needed = !plan.pieces.empty() || !plan.background.empty();
  return plan;
}

}  // namespace platform
