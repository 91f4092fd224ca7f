// The real-time windows: the control bar `rt-bar`, the floating button
// `rt-fab`, the full-screen layer `rt-full`, one overlay per viewport
// `realtime-overlay-{slot}` and the records window `rt-records`; how each is
// built, placed, shown and closed, and recording mode, which lets screen
// recorders see the bar, the button and the overlays.
//
// The first four are floating windows: override-redirect, transparent,
// never focused, kept out of our own captures. They keep no data here; the
// main window pushes what they show as events (rt_events.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "realtime/rt_types.h"

namespace realtime {

inline constexpr const char* kBarLabel = "rt-bar";
inline constexpr const char* kFabLabel = "rt-fab";
inline constexpr const char* kFullLabel = "rt-full";
inline constexpr const char* kRecordsLabel = "rt-records";
// "realtime-overlay-{slot}"
std::string overlay_label(uint32_t slot);

// Moves the window to the rectangle: position, then size (physical pixels).
void place_rt_window(const host::Window& window, const RtRect& rect);

// Puts the capture exclusion back on a floating window that was moved or
// shown, unless recording mode made it capturable (the full-screen layer
// is never made capturable).
void keep_excluded(const host::Window& window);

// The reply of rt_set_recording, {ok, windows, recording}.
struct RecordingReply {
  bool ok = true;
  uint32_t windows = 0;
  bool recording = false;
};
Json to_reply(const RecordingReply& r);

Result<void> rt_bar_open(host::App app, RtRect rect);
Result<void> rt_bar_set_rect(host::App app, RtRect rect);
void rt_bar_close(host::App app);
Result<void> rt_fab_open(host::App app, RtRect rect);
void rt_fab_close(host::App app);
Result<void> rt_full_open(host::App app, RtRect rect);
void rt_full_close(host::App app);
Result<void> rt_overlay_open(host::App app, RtRect rect, std::optional<uint32_t> slot);
Result<void> rt_overlay_set_rect(host::App app, RtRect rect, std::optional<uint32_t> slot);
Result<void> rt_overlay_visible(host::App app, bool on, std::optional<uint32_t> slot);
Result<void> rt_overlay_close(host::App app, std::optional<uint32_t> slot);
void rt_overlay_close_all(host::App app);
void rt_records_open(host::App app);
void rt_records_close(host::App app);
// `ok` is false when a window did not reach the asked state.
RecordingReply rt_set_recording(host::App app, bool on);

}  // namespace realtime
