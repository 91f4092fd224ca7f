// Which pixels of a capture show one of our excluded windows, and where the
// content beneath them comes from: plain rectangle arithmetic over the
// stacking order of the top-level windows, free of any display library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct Box {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Box&) const = default;
};

Box intersect(const Box& a, const Box& b);
// a minus b, as at most four disjoint boxes.
std::vector<Box> subtract(const Box& a, const Box& b);

// One top-level window as the capture sees it.
struct CoverLayer {
  Box area;       // on the screen
  bool excluded;  // one of ours that the capture must not show
};

struct CoverPiece {
  size_t layer;  // index into the layers given to plan_cover
  Box area;      // screen area to copy from that window's own content
};

struct CoverPlan {
  // True when an excluded window shows anywhere inside the target.
  bool needed = false;
  std::vector<CoverPiece> pieces;
  // What no window beneath covers: the screen's background.
  std::vector<Box> background;
};

// `layers` run from the top of the stacking order to the bottom. A pixel of
// `target` whose topmost window is excluded takes the content of the highest
// window beneath it that is not excluded, else the background. Pixels whose
// topmost window is not excluded stay as captured.
CoverPlan plan_cover(const Box& target, const std::vector<CoverLayer>& layers);

}  // namespace platform
