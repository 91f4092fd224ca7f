#include "capture/capture_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "capture/frame_codec.h"
#include "capture/freeze_frame.h"
#include "capture/ocr_window.h"
#include "capture/region_capture.h"
#include "capture/screenshots.h"
#include "common/text.h"
#include "realtime/capture_exclusion.h"
#include "shell/main_window.h"
#include "window/aux_window.h"
#include "window/main_frame.h"

namespace capture {

using vorelin::err;
using vorelin::Json;
using vorelin::Result;

namespace {

using std::chrono::milliseconds;

// The page shows the overlay once the frame is painted; after this it is
// shown anyway.
constexpr milliseconds kShowFallback{1000};
// How long a parked overlay gets to leave the screen before the older
// capture path reads it.
constexpr milliseconds kLeaveScreen{100};
// The overlay is built ahead once the main window is ready, or after this.
constexpr milliseconds kPrebuildPoll{100};
constexpr int kPrebuildPolls = 300;
constexpr const char* kStandbyQuery = "?standby";

// Set once the window is built or being built: it is built only once.
std::atomic<bool> overlay_requested{false};
// The page listens for "ocrOverlay:refresh" (it said so with its page-ready event).
std::atomic<bool> overlay_page_listening{false};
// Built ahead and shown off-screen for its first drawing: visible, yet not open.
std::atomic<bool> overlay_off_screen{false};
// The opening's window was shown, with the focus, before its frame: the
// page's own show after painting leaves the focus where it is.
std::atomic<bool> overlay_shown_early{false};
// An opening whose frame is stored and which its page has not yet shown or
// closed: a page that gets ready meanwhile is handed that opening.
std::atomic<bool> overlay_opening_pending{false};

double main_scale(const host::App& app) {
  if (auto main = app.get_window("main"))
    if (auto s = main->scale_factor(); s && std::isfinite(*s) && *s > 0) return *s;
  return 1.0;
}

// Builder thread: the overlay made hidden on the monitor and left out of our
// own captures; its page loads and shows it (or, built ahead, waits).
// Built ahead, it is shown once where it cannot be seen, so that its view
// sets up its drawing before the first opening; its page-ready event puts it
// away again.
void build_capture_overlay_window(const host::App& app, const platform::ScreenArea& monitor, bool standby) {
  std::string page = std::string(kOverlayPage) + (standby ? kStandbyQuery : "");
  window::build_on_thread(window::monitor_overlay_options(kOverlayLabel, page, monitor, main_scale(app)),
                          [monitor, standby](const host::Window& w) {
                            window::cover_monitor(w, monitor);
    realtime::exclude_from_capture(w);
    if (standby) {
      overlay_off_screen = true;
      (void)w.set_outer_position(host::Position{window::kParkedAt, window::kParkedAt});
      (void)w.show();
    }
  });
}

// The monitor a window built ahead covers until its first opening moves it.
std::optional<platform::ScreenArea> standby_monitor() {
  auto monitors = platform::list_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  if (auto pointer = platform::pointer_state())
    if (auto m = platform::monitor_at_point(*monitors, pointer->x, pointer->y); m && !m->empty()) return *m;
  return monitors->front();
}

// Hands the stored opening to the window: on its monitor, out of our
// captures, its page told to load the frame.
void refresh_overlay(const host::Window& w, const platform::ScreenArea& monitor) {
  window::cover_monitor(w, monitor);
  realtime::exclude_from_capture(w);
  (void)w.emit("ocrOverlay:refresh", Json());
}

// Shows the overlay a second after its opening when the page has not,
// unless another opening or a close came in between. The check runs on the
// main loop, where the closes run too. A page built ahead that is still
// loading keeps the opening: once it listens, it is handed the frame.
void capture_overlay_show_fallback(host::App app, uint32_t generation) {
  try {
    std::thread([app, generation] {
      std::this_thread::sleep_for(kShowFallback);
      host::dispatch([app, generation] {
        if (overlay_generation.load() != generation) return;
        auto w = app.get_window(kOverlayLabel);
        if (!w) return;
        auto visible = w->is_visible();
        if (visible && *visible) return;
        if (overlay_page_listening.load()) {
          zq_show_overlay(*w);
          return;
        }
        overlay_shown_early = true;
        window::zq_show_ghost_overlay(*w);
      });
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Puts the overlay away; a result held back while it was open comes up now.
void close_overlay_window(const host::App& app, const host::Window& w) {
  window::park_window(w);
  show_held_ocr_result(app);
}

void open_for(const host::App& app, const char* purpose) {
  overlay_purpose.set(purpose);
  open_capture_overlay(app);
}

}  // namespace

MonitorCaptureSource system_monitor_capture_source() {
  return {platform::pointer_state, platform::list_monitors, capture_rect};
}

Result<MonitorFrame> capture_monitor_under_cursor_with(const MonitorCaptureSource& source) {
  auto pointer = source.pointer();
  if (!pointer) return err("取鼠标位置失败");
  auto monitors = source.monitors();
  if (!monitors) return err("定位显示器失败");
  auto monitor = platform::monitor_at_point(*monitors, pointer->x, pointer->y);
  if (!monitor) return err("定位显示器失败");
  if (monitor->empty()) return err("显示器尺寸异常");
  auto frame = source.capture(monitor->left, monitor->top, monitor->width, monitor->height);
  if (!frame) return frame.take_error();
  return MonitorFrame{std::move(*frame), *monitor};
}

Result<MonitorFrame> capture_monitor_under_cursor() {
  return capture_monitor_under_cursor_with(system_monitor_capture_source());
}

void prebuild_capture_overlay(host::App app) {
  try {
    std::thread([app] {
      for (int i = 0; i < kPrebuildPolls && !window::main_window_ready.load(); ++i)
        std::this_thread::sleep_for(kPrebuildPoll);
      host::dispatch([app] {
        if (app.get_window(kOverlayLabel) || overlay_requested.load()) return;
        auto monitor = standby_monitor();
        if (!monitor) return;  // the first opening builds it
        overlay_requested = true;
        build_capture_overlay_window(app, *monitor, true);
      });
    }).detach();
  } catch (const std::system_error&) {
  }
}

void overlay_page_ready_listener(const host::App& app) {
  overlay_page_listening = true;
  auto w = app.get_window(kOverlayLabel);
  if (!w) return;
  if (overlay_opening_pending.load()) {
    if (auto monitor = overlay_monitor.get()) refresh_overlay(*w, *monitor);
    return;
  }
  if (overlay_off_screen.exchange(false)) window::park_window(*w);
}

void open_capture_overlay(const host::App& app) {
  auto existing = app.get_window(kOverlayLabel);
  // shown off-screen only for its first drawing, it counts as closed
  if (existing && !overlay_off_screen.exchange(false)) {
    auto visible = existing->is_visible();
    if (visible && *visible) {
      ++overlay_generation;
      overlay_opening_pending = false;
      close_overlay_window(app, *existing);
      return;
    }
  }
  const uint32_t generation = ++overlay_generation;
  shell::emit_to_main(app, "ocr:arming", Json::object());

  auto shot = capture_monitor_under_cursor();
  if (!shot) {
    std::fprintf(stderr, "[capture] the capture overlay did not open: %s\n", shot.error().c_str());
    return;
  }
  frozen_screen.set(bgra_to_bmp(shot->frame.pixels.data(), shot->frame.width, shot->frame.height));
  overlay_monitor.set(shot->monitor);

  overlay_opening_pending = true;
  overlay_shown_early = false;
  if (!existing) {
    // Not built yet: built now, its page loading the frame itself; or being
    // built ahead, whose page asks for this opening once it listens.
    if (!overlay_requested.exchange(true)) build_capture_overlay_window(app, shot->monitor, false);
  } else {
    refresh_overlay(*existing, shot->monitor);
    // The page dims the live screen until its frame is painted; without a
    // compositing manager the empty window would be black, so it waits.
    if (overlay_page_listening.load() && host::compositing_active()) {
      overlay_shown_early = true;
      window::zq_show_ghost_overlay(*existing);
    }
  }
  capture_overlay_show_fallback(app, generation);
}

bool capture_overlay_open(const host::App& app) {
  // a window still being built for its first opening takes the focus itself
  // when it shows, and one that failed to build must not hold anything back
  auto w = app.get_window(kOverlayLabel);
  if (!w) return false;
  if (overlay_opening_pending.load()) return true;
  if (overlay_off_screen.load()) return false;
  auto visible = w->is_visible();
  return visible && *visible;
}

void ocr_capture_hotkey(const host::App& app, uint32_t) { open_for(app, "ocr"); }
void screenshot_hotkey(const host::App& app, uint32_t) { open_for(app, "shot"); }
void translate_shot_hotkey(const host::App& app, uint32_t) { open_for(app, "translate"); }

Result<void> emit_region_ready(const host::App& app, const std::string& base64, const std::string& purpose) {
  Json payload = Json::object();
  payload["base64"] = base64;
  payload["purpose"] = purpose;
  for (const auto& w : app.windows())
    if (auto r = w.emit("ocr:regionReady", payload); !r) return r.take_error();
  return {};
}

std::optional<platform::ScreenArea> overlay_region(const platform::ScreenArea& monitor, double x, double y, double w,
                                                   double h, double scale) {
  // One axis: the region's start on the monitor and its length, cut at the
  // monitor's far edge.
  auto axis = [](int64_t origin, int64_t size, double at, double length, double s) {
    int64_t p = std::llround(at * s), len = std::llround(length * s);
    int64_t start = std::max(origin, origin + p);
    if (origin + size < len + start) len = origin + size - start;
    return std::pair{start, len};
  };
  if (!std::isfinite(x * scale) || !std::isfinite(y * scale) || !std::isfinite(w * scale) || !std::isfinite(h * scale))
    return std::nullopt;
  auto [left, width] = axis(monitor.left, monitor.width, x, w, scale);
  auto [top, height] = axis(monitor.top, monitor.height, y, h, scale);
  if (width < 1 || height < 1) return std::nullopt;
  return platform::ScreenArea{int32_t(left), int32_t(top), uint32_t(width), uint32_t(height)};
}

std::string zq_get_overlay_purpose() { return overlay_purpose.get().value_or(std::string()); }

void zq_show_overlay(host::Window calling) {
  overlay_opening_pending = false;
  // focusing it again would send the page a blur and a focus
  if (overlay_shown_early.exchange(false))
    if (auto visible = calling.is_visible(); visible && *visible) return;
  window::zq_show_ghost_overlay(calling);
}

void zq_close_overlay(host::Window calling) {
  overlay_opening_pending = false;
  overlay_shown_early = false;
  ++overlay_generation;
  close_overlay_window(host::App{}, calling);
}

Result<void> zq_relay_ocr_region(host::App app, std::string base64) {
  std::string purpose = overlay_purpose.get().value_or(std::string());
  if (purpose == "shot") {
    take_screenshot(app, base64);
    return {};
  }
  if (auto r = emit_region_ready(app, base64, purpose); !r) return err(vorelin::fill("emit failed: {}", r.error()));
  return {};
}

Result<void> zq_capture_region(host::App app, host::Window calling, double x, double y, double w, double h) {
  auto scale = calling.scale_factor();
  if (!scale) return err(vorelin::fill("取缩放失败: {}", scale.error()));
  auto monitor = overlay_monitor.get().value_or(platform::ScreenArea{});
  auto region = overlay_region(monitor, x, y, w, h, *scale);
  if (!region) return err("框选区域过小");
  overlay_opening_pending = false;
  window::park_window(calling);
  host::flush_display();
  std::this_thread::sleep_for(kLeaveScreen);
  auto frame = capture_rect(region->left, region->top, region->width, region->height);
  host::dispatch([app] { show_held_ocr_result(app); });
  if (!frame) return frame.take_error();
  auto png = encode_frame_png_base64(frame->pixels.data(), frame->pixels.size(), frame->width, frame->height);
  if (!png) return png.take_error();
  (void)emit_region_ready(app, *png, overlay_purpose.get().value_or(std::string()));
  return {};
}

Result<std::string> zq_capture_screen_under_cursor() {
  auto shot = capture_monitor_under_cursor();
  if (!shot) return shot.take_error();
  const auto& f = shot->frame;
  return encode_frame_png_base64(f.pixels.data(), f.pixels.size(), f.width, f.height);
}

}  // namespace capture
