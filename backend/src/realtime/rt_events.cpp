/*
 * Carries commands from one page to the windows of the real-time session as "rt:" events. Payloads
 * are built here or passed through, then sent to a window found by its label; a window that does
 * not exist is skipped without an error. Overlay commands check the slot first and return its
 * error, so a bad slot sends nothing. Click-through and window shape also change the native window
 * itself.
 */
#include "realtime/rt_events.h"

#include "common/text.h"
#include "realtime/rt_windows.h"
#include "shell/main_window.h"

namespace realtime {

using vorelin::err;
using vorelin::fill;

namespace {

void emit_to(const host::App& app, const std::string& label, std::string_view event, const Json& payload) {
  if (auto w = app.get_window(label)) (void)w->emit(event, payload);
}

// Emits to the overlay of the slot (checked first).
Result<void> emit_to_overlay(const host::App& app, std::optional<uint32_t> slot, std::string_view event,
                             const Json& payload) {
  auto s = check_overlay_slot(slot);
  if (!s) return s.take_error();
  emit_to(app, overlay_label(*s), event, payload);
  return {};
}

}  // namespace

Json paint_payload(const std::vector<RtUnit>& units, const std::optional<std::string>& style,
                   const std::optional<Json>& bg) {
  Json j = Json::object();
  j["units"] = rt_units_json(units);
  // Style and background are present in every paint payload, as null when not given, so the page
  // finds the same keys each time.
  j["style"] = style ? Json(*style) : Json();
  j["bg"] = bg ? *bg : Json();
  return j;
}

void rt_bar_action(host::App app, Json payload) { shell::emit_to_main(app, "rt:action", payload); }

void rt_bar_payload(host::App app, Json payload) { emit_to(app, kBarLabel, "rt:bar", payload); }

Result<void> rt_overlay_paint(host::App app, std::vector<RtUnit> units, std::optional<std::string> style,
                              std::optional<Json> bg, std::optional<uint32_t> slot) {
  return emit_to_overlay(app, slot, "rt:paint", paint_payload(units, style, bg));
}

Result<void> rt_overlay_clear(host::App app, std::optional<uint32_t> slot) {
  Json j = Json::object();
  // Clearing is a paint with an empty unit list; style and background are left out altogether.
  j["units"] = Json::array();
  return emit_to_overlay(app, slot, "rt:paint", j);
}

void rt_full_paint(host::App app, std::vector<RtUnit> units, std::optional<std::string> style, std::optional<Json> bg) {
  emit_to(app, kFullLabel, "rt:full-paint", paint_payload(units, style, bg));
}

void rt_full_progress(host::App app, Json payload) {
  emit_to(app, kFullLabel, "rt:full-progress", payload);
  // The same progress goes to two windows, and either may be absent without holding back the
  // other.
  emit_to(app, kFabLabel, "rt:full-progress", payload);
}

Result<void> rt_overlay_frames(host::App app, bool frames, std::optional<uint32_t> slot) {
  Json j = Json::object();
  j["frames"] = frames;
  // An omitted slot is told to the page as 0.
  j["slot"] = slot.value_or(0);
  return emit_to_overlay(app, slot, "rt:frames", j);
}

Result<void> rt_overlay_click_through(host::App app, bool ignore, std::optional<uint32_t> slot) {
  auto s = check_overlay_slot(slot);
  if (!s) return s.take_error();
  auto w = app.get_window(overlay_label(*s));
  // Without an overlay window there is nothing to switch, which counts as success.
  if (!w) return {};
  // The window is switched before its page hears of it, so a failure returns without the event.
  // The page gets the inverse: ignoring the cursor sends show as false.
  if (auto r = w->set_ignore_cursor(ignore); !r) return err(fill("设置穿透失败: {}", r.error()));
  (void)w->emit("rt:hot", Json{{"show", !ignore}});
  return {};
}

Result<void> rt_window_shape(host::Window window, std::vector<RtRect> rects, std::optional<std::vector<RtRect>> input) {
  // Both lists are checked against the limit before any conversion, so an oversized request leaves
  // the window's shape as it was.
  if (rects.size() > kMaxPaintedRects || (input && input->size() > kMaxPaintedRects))
    return err(fill("绘制区域过多（最多 {} 个）", kMaxPaintedRects));
  auto to_host = [](const std::vector<RtRect>& in) {
    std::vector<host::Rect> out;
    out.reserve(in.size());
    for (const RtRect& r : in) out.push_back(host::Rect{r.x, r.y, r.w, r.h});
    return out;
  };
  std::optional<std::vector<host::Rect>> in;
  // A missing input list stays missing rather than becoming an empty one, so set_painted can tell
  // the two apart.
  if (input) in = to_host(*input);
  return window.set_painted(to_host(rects), std::move(in));
}

Result<void> rt_overlay_follow_ask(host::App app, std::optional<Json> ask, std::optional<uint32_t> slot) {
  Json j = Json::object();
  j["ask"] = ask ? *ask : Json();
  j["slot"] = slot.value_or(0);
  return emit_to_overlay(app, slot, "rt:follow-ask", j);
}

Result<void> rt_overlay_toolbar(host::App app, Json payload, std::optional<uint32_t> slot) {
  return emit_to_overlay(app, slot, "rt:toolbar", payload);
}

}  // namespace realtime
