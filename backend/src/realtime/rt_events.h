// The relays between the main window's real-time session and the real-time
// windows: what the session paints and tells them, and the actions their
// pages send back. The back end only packs and forwards; it never looks
// inside an action, a progress report or the bar's state. A window that is
// missing gets nothing, and no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "realtime/rt_types.h"

namespace realtime {

// rt_bar_action and rt_overlay_action: "rt:action" to `main`, the payload as given.
void rt_bar_action(host::App app, Json payload);
// "rt:bar" to the bar, the payload as given.
void rt_bar_payload(host::App app, Json payload);
// "rt:paint" {units, style, bg} to an overlay.
Result<void> rt_overlay_paint(host::App app, std::vector<RtUnit> units, std::optional<std::string> style,
                              std::optional<Json> bg, std::optional<uint32_t> slot);
// "rt:paint" {units: []} to an overlay (no style, no bg: the page keeps its backdrop).
Result<void> rt_overlay_clear(host::App app, std::optional<uint32_t> slot);
// "rt:full-paint" {units, style, bg} to the full-screen layer.
void rt_full_paint(host::App app, std::vector<RtUnit> units, std::optional<std::string> style, std::optional<Json> bg);
// "rt:full-progress" to the full-screen layer, then to the button.
void rt_full_progress(host::App app, Json payload);
// "rt:frames" {frames, slot}.
Result<void> rt_overlay_frames(host::App app, bool frames, std::optional<uint32_t> slot);
// Lets the overlay take the mouse (ignore false) or pass it through, then
// "rt:hot" {show: !ignore}.
Result<void> rt_overlay_click_through(host::App app, bool ignore, std::optional<uint32_t> slot);
// The calling real-time window's painted rectangles (physical pixels within
// the window) and, when given, where it takes the mouse; see
// host::Window::set_painted. At most kMaxPaintedRects of each.
constexpr size_t kMaxPaintedRects = 4096;
Result<void> rt_window_shape(host::Window window, std::vector<RtRect> rects, std::optional<std::vector<RtRect>> input);
// "rt:follow-ask" {ask, slot}.
Result<void> rt_overlay_follow_ask(host::App app, std::optional<Json> ask, std::optional<uint32_t> slot);
// "rt:toolbar", the payload as given.
Result<void> rt_overlay_toolbar(host::App app, Json payload, std::optional<uint32_t> slot);

// The payload of "rt:paint" and "rt:full-paint".
Json paint_payload(const std::vector<RtUnit>& units, const std::optional<std::string>& style,
                   const std::optional<Json>& bg);

}  // namespace realtime
