#include "translate/quick_translate.h"

#include <algorithm>
#include <atomic>

#include "common/slot.h"
#include "platform/desktop.h"
#include "window/aux_window.h"

namespace translate {

namespace {

// The page's payload (JSON text, never parsed here): set by the main window,
// read by the page as often as it likes.
vorelin::Slot<std::string> g_payload;
// The latest result (JSON text, "" for none): set by the main window, taken
// by the page.
vorelin::Slot<std::string> g_result;
// The user's pin: above the others when built, kept in place on open,
// hidden in place on close. Written only by zq_set_quick_translate_pinned.
std::atomic<bool> g_pinned{false};
// Closed unpinned: moved far off the screen. Window managers may pull an
// off-screen window back, so the position alone cannot tell.
std::atomic<bool> g_parked{false};

int32_t clamp_axis(int64_t want, int32_t edge, uint32_t span, uint32_t size) {
  int64_t far = std::max<int64_t>(edge, int64_t(edge) + span - size);
  return int32_t(std::clamp<int64_t>(want, edge, far));
}

// Moves the window next to the pointer; where to, or nothing when the
// pointer cannot be read.
std::optional<host::Position> place(const host::Window& w) {
  auto pointer = platform::pointer_state();
  if (!pointer) return std::nullopt;
  auto monitors = platform::list_monitors();
  auto size = w.outer_size();
  host::Position at = quick_translate_position({pointer->x, pointer->y},
                                               monitors ? *monitors : std::vector<platform::ScreenArea>{},
                                               size ? std::optional<host::Size>(*size) : std::nullopt);
  (void)w.set_outer_position(at);
  return at;
}

host::WindowOptions window_options(bool pinned) {
  host::WindowOptions o;
  o.label = kQuickTranslateLabel;
  o.page = "quick-translate.html";
  o.title = "快捷翻译";
  o.width = 480;
  o.height = 420;
  // A given position, not the centred default: GTK centres a centred
  // window again each time it is shown, where this one must come back
  // where it was put.
  o.x = 0;
  o.y = 0;
  o.visible = false;
  o.decorations = false;
  o.skip_taskbar = true;
  o.always_on_top = pinned;
  return o;
}

}  // namespace

host::Position quick_translate_position(host::Position pointer, const std::vector<platform::ScreenArea>& monitors,
                                        std::optional<host::Size> outer) {
  host::Position at{pointer.x + 12, pointer.y + 12};
  auto m = platform::monitor_at_point(monitors, pointer.x, pointer.y);
  if (!m || !outer) return at;
  return {clamp_axis(at.x, m->left, m->width, outer->width), clamp_axis(at.y, m->top, m->height, outer->height)};
}

void zq_open_quick_translate(host::App app) {
  bool pinned = g_pinned.load();
  auto w = app.get_window(kQuickTranslateLabel);
  if (!w) {
    // A second open before the window exists starts a builder whose
    // creation fails on the taken label; it ends without a trace.
    window::build_on_thread(window_options(pinned), [](const host::Window& made) {
      g_parked = false;
      place(made);
      (void)made.show();
      (void)made.set_focus();
    });
    return;
  }
  auto minimized = w->is_minimized();
  bool parked = g_parked.exchange(false) || (minimized && *minimized);
  std::optional<host::Position> at;
  if (parked || !pinned) at = place(*w);
  if (auto visible = w->is_visible(); visible && !*visible) {
    (void)w->show();
    // A window moved while hidden is mapped where the window manager last
    // had it (the parking place, pulled back on the screen): move it again.
    if (at) (void)w->set_outer_position(*at);
  }
  (void)w->unminimize();
  (void)w->set_focus();
  (void)w->emit("quickTranslate:focus", nullptr);
}

void zq_close_quick_translate(host::App app) {
  auto w = app.get_window(kQuickTranslateLabel);
  if (!w) return;
  if (!g_pinned.load()) {
    (void)w->set_outer_position({kParkedAt, kParkedAt});
    g_parked = true;
  }
  (void)w->hide();
}

vorelin::Result<void> zq_drag_quick_translate(host::Window caller) {
  if (auto r = caller.start_dragging(); !r) return vorelin::err("拖动快捷翻译窗失败: " + r.error());
  return {};
}

void zq_set_quick_translate_pinned(host::App app, bool pinned) {
  g_pinned = pinned;
  if (auto w = app.get_window(kQuickTranslateLabel)) (void)w->set_always_on_top(pinned);
}

std::string zq_get_quick_translate_payload() { return g_payload.get().value_or(std::string()); }
void zq_set_quick_translate_payload(std::string json) { g_payload.set(std::move(json)); }
std::string zq_get_quick_translate_result() { return g_result.take().value_or(std::string()); }
void zq_set_quick_translate_result(std::string json) { g_result.set(std::move(json)); }

}  // namespace translate
