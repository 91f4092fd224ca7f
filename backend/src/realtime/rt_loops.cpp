/*
 * Moves and resizes the floating button and the overlays while the mouse button is held, one
 * detached thread per drag. A begin command finds the window, reads its start rectangle and the
 * pointer, claims the window's label in g_loops and starts the loop. The loop then polls, moves
 * and reports until the button is up, the move count runs out or a call fails. Each position is
 * derived from the start, not from the last step, so missed polls leave no error behind. The bar's
 * typing mode needs no thread and only swaps the keyboard focus.
 */
#include "realtime/rt_loops.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "realtime/rt_windows.h"
#include "shell/main_window.h"

namespace realtime {

namespace {

// Positions and offsets are added in 64 bits; a sum beyond the 32-bit range stops at its limit
// instead of wrapping to the other side.
int32_t clamp32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint32_t clamp_side(int64_t v, uint32_t lo) { return uint32_t(std::clamp<int64_t>(v, lo, kMaxOverlaySide)); }

Json rect_event(uint32_t slot, const RtRect& r, bool active) {
  Json j = Json::object();
  j["slot"] = slot;
  j["rect"] = rect_json(r);
  j["active"] = active;
  return j;
}

// Sends "rt:rect" while the loop runs, at most once per 30 ms.
struct RectThrottle {
  // The loops set this to their start time, so the first event is due 30 ms in. With 16 ms polls
  // the tick at 16 ms is dropped and the one at 32 ms is sent.
  std::chrono::steady_clock::time_point last;
  void tick(LoopIo& io, uint32_t slot, const RtRect& r) {
    auto now = io.now();
    if (now - last < kRectThrottle) return;
    io.emit_main("rt:rect", rect_event(slot, r, true));
    last = now;
  }
};

// ------------------------------------------------------------ which windows a loop moves

std::mutex g_loops_mu;
std::set<std::string> g_loops;  // labels of the windows a loop moves now

// False when a loop already holds the label. Test and insert share one lock, so of two begins at
// the same time only one wins.
bool claim_loop(const std::string& label) {
  std::lock_guard lock(g_loops_mu);
  return g_loops.insert(label).second;
}

void release_loop(const std::string& label) {
  std::lock_guard lock(g_loops_mu);
  g_loops.erase(label);
}

// Nothing when one of the three readings fails: without an origin the loop could not compute
// offsets, so the callers start none.
std::optional<LoopStart> read_start(const host::Window& w) {
  auto pos = w.outer_position();
  auto size = w.inner_size();
  auto pointer = platform::pointer_state();
  if (!pos || !size || !pointer) return std::nullopt;
  return LoopStart{RtRect{pos->x, pos->y, size->width, size->height}, pointer->x, pointer->y};
}

// Runs body(io) on a thread of its own, the window claimed meanwhile; the io
// moves that window through the host and reads the pointer on a display
// connection of the thread's own.
void start_loop(const std::string& label, std::function<void(LoopIo&)> body) {
  try {
    std::thread([label, body = std::move(body)] {
      std::shared_ptr<platform::PointerProbe> probe = platform::PointerProbe::open();
      host::Window w(label);
      host::App app;
      LoopIo io;
      io.pointer = [probe] { return probe ? probe->read() : platform::pointer_state(); };
      io.move = [w](int32_t x, int32_t y) { return w.set_outer_position(host::Position{x, y}).ok(); };
      io.resize = [w](uint32_t width, uint32_t height) { return w.set_inner_size(host::Size{width, height}).ok(); };
      io.exclude = [w] { keep_excluded(w); };
      io.emit_main = [app](std::string_view event, const Json& payload) { shell::emit_to_main(app, event, payload); };
      io.now = [] { return std::chrono::steady_clock::now(); };
      io.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
      io.finished = [label] { release_loop(label); };
      body(io);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[realtime] no loop thread for %s: %s\n", label.c_str(), e.what());
    // No loop will call finished here, and a label left claimed would make each later begin for
    // this window a no-op.
    release_loop(label);
  }
}

}  // namespace

ResizeEdges resize_edges(const std::optional<std::string>& dir) {
  ResizeEdges e;
  // Each letter counts by itself, so "TL" sets top and left; other characters are skipped.
  for (char c : dir.value_or("")) {
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'l':
        e.left = true;
        break;
      case 'r':
        e.right = true;
        break;
      case 't':
        e.top = true;
        break;
      case 'b':
        e.bottom = true;
        break;
      default:
        break;
    }
  }
  if (!e.left && !e.right && !e.top && !e.bottom) e.right = e.bottom = true;
  return e;
}

RtRect resize_rect(const RtRect& s, const ResizeEdges& e, int64_t dx, int64_t dy) {
  const int64_t right = int64_t(s.x) + s.w, bottom = int64_t(s.y) + s.h;
  RtRect r = s;
  if (e.right) r.w = clamp_side(int64_t(s.w) + dx, kMinOverlayW);
  if (e.bottom) r.h = clamp_side(int64_t(s.h) + dy, kMinOverlayH);
  // Example: x 100, w 300, left edge dragged by 150. The width 150 is raised to 200 and x becomes
  // 400 - 200 = 200, so the right edge stays at 400.
  if (e.left) {
    r.w = clamp_side(int64_t(s.w) - dx, kMinOverlayW);
    r.x = clamp32(right - r.w);
  }
  if (e.top) {
    r.h = clamp_side(int64_t(s.h) - dy, kMinOverlayH);
    r.y = clamp32(bottom - r.h);
  }
  return r;
}

// A scale of 1.5 gives 4.5, rounded to 5. Zero, negative and non-finite scales count as no scale.
uint32_t fab_click_threshold(std::optional<double> scale) {
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return 3;
  return uint32_t(std::lround(3.0 * *scale));
}

void fab_drag_loop(LoopIo& io, const LoopStart& s, uint32_t threshold) {
  int64_t largest = 0;
  int32_t x = s.rect.x, y = s.rect.y;
  for (int moves = 0;;) {
    auto p = io.pointer();
    if (!p) break;
    const int64_t dx = int64_t(p->x) - s.cx, dy = int64_t(p->y) - s.cy;
    x = clamp32(s.rect.x + dx);
    y = clamp32(s.rect.y + dy);
    // The largest distance on either axis at any poll, not the final one: a drag 40 pixels out and
    // back again ends at 0 but is no click.
    largest = std::max({largest, dx < 0 ? -dx : dx, dy < 0 ? -dy : dy});
    if (!p->primary_down) break;
    if (!io.move(x, y)) break;
    if (++moves >= kLoopMaxMoves) break;
    io.sleep(kLoopPoll);
  }
  io.exclude();
  if (io.finished) io.finished();
  if (largest > 0) {
    Json pos = Json::object();
    pos["x"] = x;
    pos["y"] = y;
    pos["moved"] = true;
    io.emit_main("rt:fab-pos", pos);
  }
  // With threshold 3, a press that wobbles by 2 sends the position and then a click with moved 2;
  // a still press sends only the click, with 0.
  if (largest <= int64_t(threshold)) io.emit_main("rt:fab-click", Json{{"moved", largest}});
}

void overlay_drag_loop(LoopIo& io, const LoopStart& s, uint32_t slot) {
  RtRect last = s.rect;
  RectThrottle throttle{io.now()};
  for (int moves = 0;;) {
    auto p = io.pointer();
    if (!p) break;
    RtRect next = s.rect;
    next.x = clamp32(int64_t(s.rect.x) + p->x - s.cx);
    next.y = clamp32(int64_t(s.rect.y) + p->y - s.cy);
    if (!io.move(next.x, next.y)) break;
    last = next;
    ++moves;
    throttle.tick(io, slot, last);
    // Tested after the move, so the overlay also takes the position at which the button was
    // released.
    if (!p->primary_down || moves >= kLoopMaxMoves) break;
    io.sleep(kLoopPoll);
  }
  io.exclude();
  if (io.finished) io.finished();
  io.emit_main("rt:rect", rect_event(slot, last, false));
}

void overlay_resize_loop(LoopIo& io, const LoopStart& s, uint32_t slot, const ResizeEdges& edges) {
  RtRect last = s.rect;
  RectThrottle throttle{io.now()};
  for (int moves = 0;;) {
    auto p = io.pointer();
    if (!p) break;
    RtRect next = resize_rect(s.rect, edges, int64_t(p->x) - s.cx, int64_t(p->y) - s.cy);
    // `last` takes a rectangle only after both calls succeed, so the closing event does not report
    // a step that failed.
    if (!io.resize(next.w, next.h) || !io.move(next.x, next.y)) break;
    last = next;
    ++moves;
    io.exclude();
    throttle.tick(io, slot, last);
    if (!p->primary_down || moves >= kLoopMaxMoves) break;
    io.sleep(kLoopPoll);
  }
  if (io.finished) io.finished();
  io.emit_main("rt:rect", rect_event(slot, last, false));
}

void rt_fab_begin_drag(host::App app) {
  auto w = app.get_window(kFabLabel);
  if (!w) return;
  auto start = read_start(*w);
  if (!start) return;
  auto scale = w->scale_factor();
  uint32_t threshold = fab_click_threshold(scale ? std::optional<double>(*scale) : std::nullopt);
  if (!claim_loop(kFabLabel)) return;
  start_loop(kFabLabel, [start = *start, threshold](LoopIo& io) { fab_drag_loop(io, start, threshold); });
}

namespace {

// A bad slot is an error, but a missing window, a failed reading or a loop already running returns
// success and does nothing. The claim comes last of these checks, so the early returns have
// nothing to release.
Result<void> begin_overlay_loop(host::App app, std::optional<uint32_t> slot,
                                std::function<void(LoopIo&, const LoopStart&, uint32_t)> loop) {
  auto s = check_overlay_slot(slot);
  if (!s) return s.take_error();
  const std::string label = overlay_label(*s);
  auto w = app.get_window(label);
  if (!w) return {};
  auto start = read_start(*w);
  if (!start) return {};
  if (!claim_loop(label)) return {};
  Json drag = Json::object();
  drag["slot"] = *s;
  drag["active"] = true;
  // Sent before the thread starts, so the main window is told of the drag ahead of the loop's
  // first "rt:rect".
  shell::emit_to_main(app, "rt:drag", drag);
  start_loop(label, [start = *start, slot = *s, loop = std::move(loop)](LoopIo& io) { loop(io, start, slot); });
  return {};
}

}  // namespace

Result<void> rt_overlay_begin_drag(host::App app, std::optional<uint32_t> slot) {
  return begin_overlay_loop(app, slot, overlay_drag_loop);
}

Result<void> rt_overlay_begin_resize(host::App app, std::optional<uint32_t> slot, std::optional<std::string> dir) {
  ResizeEdges edges = resize_edges(dir);
  return begin_overlay_loop(
      app, slot, [edges](LoopIo& io, const LoopStart& start, uint32_t s) { overlay_resize_loop(io, start, s, edges); });
}

Result<void> rt_bar_edit(host::App app, bool on) {
  auto bar = app.get_window(kBarLabel);
  if (!bar) return vorelin::err("顶部条不存在");
  if (on) {
    // Must come before set_focus, after which the bar itself could be the active window. 0 stands
    // for none.
    bar_edit_prev_foreground.store(platform::active_window().value_or(0));
    (void)bar->set_accept_focus(true);
    (void)bar->set_focus();
    return {};
  }
  (void)bar->set_accept_focus(false);
  // The exchange empties the memory as it reads it, so a second "off" in a row activates nothing.
  if (uint64_t prev = bar_edit_prev_foreground.exchange(0)) platform::request_activation(prev);
  return {};
}

}  // namespace realtime
