#include "realtime/rt_windows.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/capture_frame.h"
#include "common/text.h"
#include "host/global_shortcuts.h"
#include "realtime/capture_exclusion.h"
#include "window/aux_window.h"
#include "window/main_frame.h"
#include "shell/main_window.h"

namespace realtime {

using vorelin::fill;

namespace {

using std::chrono::milliseconds;

// How long a new floating window waits, placed and styled, before it shows.
constexpr milliseconds kBarShowDelay{200};
constexpr milliseconds kLayerShowDelay{250};

// Whether the full-screen layer should be up: set by its open, cleared by its
// close. A pass that fails at once closes the layer before the builder has
// made it, when the close finds nothing to close; the builder then closes it
// instead of showing it.
std::atomic<bool> full_layer_wanted{false};

// While the full-screen layer is up, Escape anywhere asks the session to hide it.
constexpr const char* kLayerHideKey = "Escape";

void hold_layer_key(const host::App& app) {
  host::global_shortcut_unregister(kLayerHideKey);
  auto held = host::global_shortcut_register(kLayerHideKey, [app](uint32_t) {
    Json j = Json::object();
    j["action"] = "full-hide";
    j["by"] = "esc";
    shell::emit_to_main(app, "rt:action", j);
  });
  if (!held) std::fprintf(stderr, "[realtime] Escape for the full-screen layer: %s\n", held.error().c_str());
}

// The layer takes the mouse only over what its page paints (a click there hides it); until the page says what
// that is, it takes none.
void layer_starts_empty(const host::Window& w) { (void)w.set_painted({}, std::vector<host::Rect>{}); }

void style_floating(const host::Window& w) {
  exclude_from_capture(w);
  add_no_activate_style(w);
}

// Applies "always on top" again to the bar and the button, which puts them
// above a full-screen layer shown after them.
void raise_bar_and_fab(const host::App& app) {
  for (const char* label : {kBarLabel, kFabLabel})
    if (auto w = app.get_window(label)) (void)w->set_always_on_top(true);
}

// A close is queued to the main loop, so that the command answers first
// (the page asking may be the one that goes).
void close_later(const host::App& app, const std::string& label) {
  if (!app.get_window(label)) return;
  host::dispatch([label] { (void)host::Window(label).close(); });
}

// Opens the bar or the button: builds it when missing, else places and shows it.
void open_small(const host::App& app, const char* label, const char* page, const RtRect& rect) {
  if (auto w = app.get_window(label)) {
    place_rt_window(*w, rect);
    keep_excluded(*w);
    add_no_activate_style(*w);
    (void)w->show();
    return;
  }
  auto opts = window::floating_window_options(label, page, label);
  opts.width = int(rect.w);
  opts.height = int(rect.h);
  window::build_on_thread(opts, [rect](const host::Window& w) {
    place_rt_window(w, rect);
    style_floating(w);
    std::this_thread::sleep_for(kBarShowDelay);
    (void)w.show();
  });
}

}  // namespace

std::string overlay_label(uint32_t slot) { return fill("realtime-overlay-{}", slot); }

void place_rt_window(const host::Window& window, const RtRect& rect) {
  (void)window.set_outer_position(host::Position{rect.x, rect.y});
  (void)window.set_inner_size(host::Size{rect.w, rect.h});
}

void keep_excluded(const host::Window& window) {
  if (rt_recording.load() && window.label() != kFullLabel) return;
  exclude_from_capture(window);
}

Json to_reply(const RecordingReply& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["windows"] = r.windows;
  j["recording"] = r.recording;
  return j;
}

Result<void> rt_bar_open(host::App app, RtRect rect) {
  if (auto ok = capture::validate_rect(rect); !ok) return ok;
  open_small(app, kBarLabel, "realtime-bar.html", rect);
  return {};
}

Result<void> rt_bar_set_rect(host::App app, RtRect rect) {
  if (auto ok = capture::validate_rect(rect); !ok) return ok;
  if (auto w = app.get_window(kBarLabel)) {
    place_rt_window(*w, rect);
    keep_excluded(*w);
  }
  return {};
}

void rt_bar_close(host::App app) { close_later(app, kBarLabel); }

Result<void> rt_fab_open(host::App app, RtRect rect) {
  if (auto ok = capture::validate_rect(rect); !ok) return ok;
  open_small(app, kFabLabel, "realtime-fab.html", rect);
  return {};
}

void rt_fab_close(host::App app) { close_later(app, kFabLabel); }

Result<void> rt_full_open(host::App app, RtRect rect) {
  if (auto ok = capture::validate_rect(rect); !ok) return ok;
  full_layer_wanted.store(true);
  hold_layer_key(app);
  if (auto w = app.get_window(kFullLabel)) {
    place_rt_window(*w, rect);
    style_floating(*w);
    (void)w->show();
    raise_bar_and_fab(app);
    return {};
  }
  auto opts = window::floating_window_options(kFullLabel, "realtime-full.html", kFullLabel);
  opts.width = int(rect.w);
  opts.height = int(rect.h);
  window::build_on_thread(opts, [rect](const host::Window& w) {
    place_rt_window(w, rect);
    style_floating(w);
    layer_starts_empty(w);
    std::this_thread::sleep_for(kLayerShowDelay);
    if (!full_layer_wanted.load()) {
      std::fprintf(stderr, "[realtime] %s closed while it was being built\n", kFullLabel);
      (void)w.close();
      return;
    }
    (void)w.show();
    raise_bar_and_fab(host::App{});
  });
  return {};
}

void rt_full_close(host::App app) {
  full_layer_wanted.store(false);
  host::global_shortcut_unregister(kLayerHideKey);
  close_later(app, kFullLabel);
}

Result<void> rt_overlay_open(host::App app, RtRect rect, std::optional<uint32_t> slot) {
  auto s = check_overlay_target(slot, rect);
  if (!s) return s.take_error();
  const std::string label = overlay_label(*s);
  if (auto w = app.get_window(label)) {
    place_rt_window(*w, rect);
    keep_excluded(*w);
    add_no_activate_style(*w);
    (void)w->set_ignore_cursor(true);
    (void)w->show();
    return {};
  }
  auto opts = window::floating_window_options(label, fill("realtime-overlay.html?slot={}", *s), "rt-overlay");
  opts.width = int(rect.w);
  opts.height = int(rect.h);
  window::build_on_thread(opts, [rect](const host::Window& w) {
    place_rt_window(w, rect);
    style_floating(w);
    (void)w.set_ignore_cursor(true);
    std::this_thread::sleep_for(kLayerShowDelay);
    (void)w.show();
  });
  return {};
}

Result<void> rt_overlay_set_rect(host::App app, RtRect rect, std::optional<uint32_t> slot) {
  auto s = check_overlay_target(slot, rect);
  if (!s) return s.take_error();
  if (auto w = app.get_window(overlay_label(*s))) {
    place_rt_window(*w, rect);
    keep_excluded(*w);
  }
  return {};
}

Result<void> rt_overlay_visible(host::App app, bool on, std::optional<uint32_t> slot) {
  auto s = check_overlay_slot(slot);
  if (!s) return s.take_error();
  auto w = app.get_window(overlay_label(*s));
  if (!w) return {};
  if (!on) {
    (void)w->hide();
    return {};
  }
  (void)w->show();
  (void)w->set_always_on_top(true);
  keep_excluded(*w);
  add_no_activate_style(*w);
  return {};
}

Result<void> rt_overlay_close(host::App app, std::optional<uint32_t> slot) {
  auto s = check_overlay_slot(slot);
  if (!s) return s.take_error();
  close_later(app, overlay_label(*s));
  return {};
}

void rt_overlay_close_all(host::App app) {
  host::dispatch([app] { window::close_rt_windows(app); });
}

void rt_records_open(host::App app) {
  if (auto w = app.get_window(kRecordsLabel)) {
    auto visible = w->is_visible();
    if (visible && !*visible) (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    (void)w->emit("rtRec:refresh", Json());
    return;
  }
  host::WindowOptions o;
  o.label = kRecordsLabel;
  o.page = "realtime-records.html";
  o.title = "实时翻译历史";
  o.visible = true;
  o.decorations = false;
  o.skip_taskbar = true;
  o.resizable = true;
  o.width = 900;
  o.height = 640;
  o.min_width = 560;
  o.min_height = 400;
  // Made by us, not by a click of the user's: the window manager would keep
  // the focus where it is unless asked.
  window::build_on_thread(o, [](const host::Window& w) { (void)w.set_focus(); });
}

void rt_records_close(host::App app) { close_later(app, kRecordsLabel); }

RecordingReply rt_set_recording(host::App app, bool on) {
  rt_recording.exchange(on);
  RecordingReply reply;
  reply.recording = on;
  std::vector<std::string> labels = {kBarLabel, kFabLabel};
  for (uint32_t slot = 0; slot < kOverlaySlots; ++slot) labels.push_back(overlay_label(slot));
  for (const auto& label : labels) {
    auto w = app.get_window(label);
    if (!w) continue;
    auto id = w->native_handle();
    if (!id || *id == 0) continue;
    if (on) {
      if (allow_window_id(*id))
        ++reply.windows;
      else
        reply.ok = false;
    } else {
      if (!exclude_window_id(*id)) reply.ok = false;
      ++reply.windows;
    }
  }
  return reply;
}

}  // namespace realtime
