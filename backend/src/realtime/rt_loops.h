// Dragging and resizing the frameless real-time windows from the back end.
// A floating window moves with the pointer, so its page would lose the
// press; the page reports only the press, and a loop thread of ours follows
// the pointer (its position and the left button, polled every 16 ms on a
// display connection of its own), moves or resizes the window and tells the
// main window where it ended. Also typing mode of the bar, which lets the
// never-focused bar take the keyboard for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "platform/desktop.h"
#include "realtime/rt_types.h"

namespace realtime {

inline constexpr std::chrono::milliseconds kLoopPoll{16};
inline constexpr int kLoopMaxMoves = 3601;  // about a minute of holding the button
inline constexpr std::chrono::milliseconds kRectThrottle{30};
inline constexpr uint32_t kMinOverlayW = 200, kMinOverlayH = 120, kMaxOverlaySide = 8192;

// The edges a resize moves. `dir` is matched by its ASCII letters, any
// case: "l", "r", "t", "b"; none of them (or no `dir`) is the bottom-right
// corner.
struct ResizeEdges {
  bool left = false, right = false, top = false, bottom = false;
  bool operator==(const ResizeEdges&) const = default;
};
ResizeEdges resize_edges(const std::optional<std::string>& dir);

// The rectangle after the pointer moved (dx, dy) from the press: the moved
// edges follow, the others stay; a width is held to 200..8192 and a height
// to 120..8192 before the left or top edge is derived from it, so the right
// and bottom edges never move when the left or top one is dragged.
RtRect resize_rect(const RtRect& start, const ResizeEdges& edges, int64_t dx, int64_t dy);

// The floating button's click threshold in physical pixels: 3 logical
// pixels at the monitor's scale, rounded half away from zero; 3 without a scale.
uint32_t fab_click_threshold(std::optional<double> scale);

// What a loop needs of the world; the commands fill it with the pointer
// probe, the host's window operations and emit_to_main, tests with fakes.
struct LoopIo {
  std::function<std::optional<platform::PointerState>()> pointer;
  std::function<bool(int32_t x, int32_t y)> move;  // false: the move cannot be sent
  std::function<bool(uint32_t w, uint32_t h)> resize;
  std::function<void()> exclude;  // exclude_from_capture, where it applies
  std::function<void(std::string_view event, const Json& payload)> emit_main;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called once the loop has made its last move, before its last events, so
  // that a press the main window makes after hearing them starts a new loop.
  std::function<void()> finished;
};

// Where a loop starts: the window's outer position and inner size, and the pointer.
struct LoopStart {
  RtRect rect;
  int32_t cx = 0, cy = 0;
};

// The button follows the pointer. At the end: "rt:fab-pos" {x, y, moved:
// true} when it moved at all, "rt:fab-click" {moved: d} when the largest
// displacement d is within the threshold (a wobble gives both).
void fab_drag_loop(LoopIo& io, const LoopStart& start, uint32_t threshold);
// The overlay follows the pointer; "rt:rect" {slot, rect, active} at most
// every 30 ms, and a last one with active false.
void overlay_drag_loop(LoopIo& io, const LoopStart& start, uint32_t slot);
// Edges of the overlay follow the pointer; events as for the drag.
void overlay_resize_loop(LoopIo& io, const LoopStart& start, uint32_t slot, const ResizeEdges& edges);

// The commands. A begin while a loop already moves that window is ignored.
void rt_fab_begin_drag(host::App app);
Result<void> rt_overlay_begin_drag(host::App app, std::optional<uint32_t> slot);
Result<void> rt_overlay_begin_resize(host::App app, std::optional<uint32_t> slot, std::optional<std::string> dir);
// Typing mode on: the bar takes the keyboard (the window in front is
// remembered); off: the bar lets go and that window is activated again.
Result<void> rt_bar_edit(host::App app, bool on);

// BAR_EDIT_PREV_FOREGROUND: the window in front when typing mode went on (0:
// none). Written by rt_bar_edit only.
inline std::atomic<uint64_t> bar_edit_prev_foreground{0};

}  // namespace realtime
