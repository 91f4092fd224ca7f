/*
 * Prepares options for floating windows, creates windows on detached builder threads, and places,
 * shows or parks existing ones. The overlay options start from the floating ones, then change
 * keyboard focus and size. Failures of the move, size, show and hide calls are dropped, so each of
 * those functions runs to its end.
 */
#include "window/aux_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

namespace window {

host::WindowOptions floating_window_options(std::string label, std::string page, std::string title) {
  host::WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.title = std::move(title);
  o.visible = false;
  o.decorations = false;
  o.resizable = true;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.focus_on_map = false;
  o.accept_focus = false;
  o.override_redirect = true;
  return o;
}

host::WindowOptions monitor_overlay_options(std::string label, std::string page, const platform::ScreenArea& monitor,
                                            double scale) {
  // The label doubles as the title and is copied first, because the next call moves from it.
  std::string title = label;
  auto o = floating_window_options(std::move(label), std::move(page), std::move(title));
  o.accept_focus = true;
  // Turns physical pixels into logical ones: a monitor 2560 wide at scale 2 gives 1280. A result
  // of 0 is raised to 1.
  o.width = std::max(1, int(std::lround(monitor.width / scale)));
  o.height = std::max(1, int(std::lround(monitor.height / scale)));
  return o;
}

void cover_monitor(const host::Window& w, const platform::ScreenArea& monitor) {
  (void)w.set_outer_position(host::Position{monitor.left, monitor.top});
  (void)w.set_inner_size(host::Size{monitor.width, monitor.height});
}

bool build_on_thread(host::WindowOptions options, std::function<void(const host::Window&)> then) {
  // Copied before the options move into the thread, so that the catch block can still name the
  // window.
  const std::string label = options.label;
  try {
    std::thread([options = std::move(options), then = std::move(then)] {
      auto made = host::App{}.create_window(options);
      if (!made) return;
      if (then) then(*made);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[window] no builder thread for %s: %s\n", label.c_str(), e.what());
    return false;
  }
}

void zq_show_ghost_overlay(host::Window calling) {
  (void)calling.show();
  (void)calling.set_always_on_top(true);
  (void)calling.set_focus();
  host::flush_display();
}

}  // namespace window

namespace window {

void park_window(const host::Window& w) {
  (void)w.set_outer_position(host::Position{kParkedAt, kParkedAt});
  (void)w.hide();
}

}  // namespace window
