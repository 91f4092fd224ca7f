#include "app/ghost_drag.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "capture/frame_codec.h"
#include "capture/freeze_frame.h"
#include "capture/region_capture.h"
#include "common/text.h"
#include "shell/main_window.h"
#include "shell/window_log.h"
#include "window/aux_window.h"

namespace editor {

using vorelin::Json;

namespace {

using std::chrono::milliseconds;

constexpr platform::ScreenArea kFallbackMonitor{0, 0, 1920, 1080};
// The overlay shows itself once painted; after this it is shown anyway.
constexpr milliseconds kShowFallback{1000};
// How long the screen gets to show what lay beneath the hidden main window
// before its picture is taken: a compositing manager repaints at once,
// without one the windows beneath repaint themselves.
constexpr milliseconds kCompositedRepaintWait{40};
constexpr milliseconds kRepaintWait{120};

// Steps 5 and 6 of a start: the overlay made on the monitor, or the one
// there moved onto it and told to pull the new payload. Main thread.
void bring_overlay(const host::App& app, const platform::ScreenArea& monitor, double scale) {
  if (auto w = app.get_window(kGhostOverlayLabel)) {
    window::cover_monitor(*w, monitor);
    (void)w->emit("ghostOverlay:refresh", Json());
    return;
  }
  auto made = app.create_window(window::monitor_overlay_options(kGhostOverlayLabel, kGhostOverlayPage, monitor, scale));
  if (!made) {
    std::fprintf(stderr, "[ghost] the drag-out overlay could not be made: %s\n", made.error().c_str());
    return;
  }
  window::cover_monitor(*made, monitor);
}

// Shows the overlay a second after the start when it has not shown itself,
// unless the drag-out has moved on since. The check runs on the main loop,
// where the ends that park the overlay run too.
void start_show_fallback(host::App app, uint32_t generation) {
  try {
    std::thread([app, generation] {
      std::this_thread::sleep_for(kShowFallback);
      host::dispatch([app, generation] {
        if (ghost_generation.load() != generation) return;
        auto w = app.get_window(kGhostOverlayLabel);
        if (!w) return;
        auto visible = w->is_visible();
        if (!visible || !*visible) window::zq_show_ghost_overlay(*w);
      });
    }).detach();
  } catch (const std::system_error&) {
  }
}

// The overlay paints the picture of its monitor, taken once the main window
// is gone, beneath its cards, and only then does it come (or pull again).
// Without a compositing manager its clear pixels would be black; with one,
// the web view of a transparent window never clears what it drew before
// (its updates are laid over the old pixels), so every move of the cards
// would leave a trail on the screen.
void freeze_then_bring(host::App app, uint32_t generation, platform::ScreenArea monitor, double scale,
                       milliseconds repaint) {
  auto work = [app, generation, monitor, scale, repaint] {
    std::this_thread::sleep_for(repaint);
    if (ghost_generation.load() != generation) return;
    auto frame = capture::capture_rect(monitor.left, monitor.top, monitor.width, monitor.height);
    if (frame && ghost_generation.load() == generation) {
      auto png = capture::encode_frame_png(frame->pixels.data(), frame->pixels.size(), frame->width, frame->height);
      if (png)
        capture::ghost_backdrop.set(std::move(*png));
      else
        std::fprintf(stderr, "[ghost] the picture of the monitor could not be encoded: %s\n", png.error().c_str());
    } else if (!frame) {
      std::fprintf(stderr, "[ghost] no picture of the monitor: %s\n", frame.error().c_str());
    }
    host::dispatch([app, generation, monitor, scale] {
      if (ghost_generation.load() == generation) bring_overlay(app, monitor, scale);
    });
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    bring_overlay(app, monitor, scale);
  }
}

}  // namespace

GhostPlace ghost_place(const std::optional<platform::PointerState>& pointer,
                       const vorelin::Result<std::vector<platform::ScreenArea>>& monitors,
                       std::optional<double> scale, const std::optional<platform::PointerState>& pointer_again) {
  GhostPlace p;
  p.monitor = kFallbackMonitor;
  if (pointer && monitors) {
    auto m = platform::monitor_at_point(*monitors, pointer->x, pointer->y);
    if (m && !m->empty()) p.monitor = *m;
  }
  p.cursor.left = p.monitor.left;
  p.cursor.top = p.monitor.top;
  p.cursor.scale = scale.value_or(1.0);
  p.cursor.x = pointer_again ? pointer_again->x : p.monitor.left;
  p.cursor.y = pointer_again ? pointer_again->y : p.monitor.top;
  return p;
}

Json ghost_cursor_json(const GhostMonitor& m) {
  Json j = Json::object();
  j["x"] = m.x;
  j["y"] = m.y;
  j["left"] = m.left;
  j["top"] = m.top;
  j["scale"] = std::isfinite(m.scale) ? Json(m.scale) : Json();
  return j;
}

void zq_set_ghost_payload(std::string json) { ghost_payload.set(std::move(json)); }

std::string zq_get_ghost_payload() { return ghost_payload.get().value_or(std::string()); }

Json zq_get_ghost_cursor() { return ghost_cursor_json(ghost_monitor.get().value_or(GhostMonitor{})); }

void zq_ghost_drag_start(host::App app) {
  ghost_active.store(true);
  const uint32_t generation = ++ghost_generation;

  auto pointer = platform::pointer_state();
  auto monitors = platform::list_monitors();
  std::optional<double> scale;
  auto main = app.get_window("main");
  if (main)
    if (auto s = main->scale_factor(); s && std::isfinite(*s) && *s > 0) scale = *s;
  GhostPlace place = ghost_place(pointer, monitors, scale, platform::pointer_state());
  ghost_monitor.set(place.cursor);

  capture::ghost_backdrop.clear();
  const bool composited = host::compositing_active();
  const auto& m = place.monitor;
  shell::log_window_event("ghost", "ghost-start-session",
                          vorelin::fill("pointer={},{}\tmonitor={},{},{}x{}\tcomposited={}", place.cursor.x,
                                        place.cursor.y, m.left, m.top, m.width, m.height, composited));
  if (main) (void)main->hide();
  host::flush_display();
  freeze_then_bring(app, generation, place.monitor, place.cursor.scale,
                    composited ? kCompositedRepaintWait : kRepaintWait);
  start_show_fallback(app, generation);
}

void park_ghost_overlay(const host::App& app) {
  auto w = app.get_window(kGhostOverlayLabel);
  if (w) window::park_window(*w);
}

void end_ghost_drag(const host::App& app, bool dropped) {
  ++ghost_generation;
  park_ghost_overlay(app);
  if (auto main = app.get_window("main")) {
    if (dropped) {
      // Minimised before it is mapped again: it comes back iconic and never
      // takes the front from the application that just got the notes.
      (void)main->minimize();
      (void)main->show();
    } else {
      shell::show_main_window(app);
    }
  }
  ghost_active.store(false);
  app.emit_all(dropped ? "ghost:dropped" : "ghost:cancelled", Json());
}

void zq_ghost_cancel(host::App app) { end_ghost_drag(app, false); }

}  // namespace editor
