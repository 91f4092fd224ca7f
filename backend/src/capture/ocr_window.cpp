#include "capture/ocr_window.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture_overlay.h"
#include "platform/desktop.h"
#include "window/aux_window.h"

namespace capture {

using vorelin::err;
using vorelin::Json;
using vorelin::Result;

namespace {

// Raised by every show and every hide (main thread). A focus check that
// started under one showing does nothing under another, so a late check
// never hides a window that has just come up again.
std::atomic<uint64_t> g_showing{0};
// The payload generation: raised by each result, and copied into
// g_dismissed when the window closes over it. Main thread.
uint64_t g_result_gen = 0;
uint64_t g_dismissed_gen = 0;
// A header drag began and the window has not had the focus back since.
std::atomic<bool> g_drag_begun{false};
// Where the window was when it was last hidden (physical pixels).
vorelin::Slot<host::Position> g_place;

// A result to show once the capture overlay has closed. Main thread.
bool g_held = false;

// How often, and for how long at most, a window that lost the focus to the
// window manager's own grab is looked at again.
constexpr auto kFocusCheckEvery = std::chrono::milliseconds(150);
constexpr int kFocusChecksAtMost = 400;  // a minute of dragging

void show_ocr_window(const host::Window& w) {
  ++g_showing;
  g_drag_begun = false;
  auto visible = w.is_visible();
  if (visible && !*visible)
    if (auto at = g_place.get()) (void)w.set_outer_position(*at);
  (void)w.show();
  (void)w.unminimize();
  // Presented with the X server's time now, so that focus-stealing
  // prevention lets it take the focus from the window the user was in.
  (void)w.set_focus();
}

// Whether the held result may come up: the page is ready and the user has
// not closed it since.
bool result_due() {
  return ocr_window_may_show(ocr_page_ready.load(), ocr_payload.get().has_value(), g_dismissed_gen == g_result_gen);
}

// Shows the window now, or holds it while a capture is open.
void show_or_hold(const host::App& app, const host::Window& w) {
  g_held = capture_overlay_open(app);
  if (!g_held) show_ocr_window(w);
}

// Looks at the window once, on the main thread.
OcrFocusVerdict check_focus(uint64_t showing) {
  OcrFocusFacts f;
  f.same_showing = g_showing.load() == showing;
  auto w = host::App{}.get_window(kOcrResultLabel);
  if (!f.same_showing || !w) return OcrFocusVerdict::Keep;
  auto visible = w->is_visible();
  auto active_now = w->is_active();
  f.visible = visible && *visible;
  f.active = active_now && *active_now;
  auto xid = w->native_handle();
  auto active = platform::active_window();
  f.wm_says_active = xid && *xid != 0 && active && *active == *xid;
  auto verdict = ocr_focus_verdict(f);
  if (verdict == OcrFocusVerdict::Close) (void)hide_ocr_result(*w);
  return verdict;
}

// After a loss of the focus: closes the window once another window has the
// focus. While the window manager moves the window it keeps it active in its
// own eyes; this waits for the move to end.
void watch_focus_loss(uint64_t showing) {
  for (int i = 0; i < kFocusChecksAtMost; ++i) {
    std::this_thread::sleep_for(kFocusCheckEvery);
    OcrFocusVerdict verdict = OcrFocusVerdict::Keep;
    host::run_on_main([&] { verdict = check_focus(showing); });
    if (verdict != OcrFocusVerdict::Wait) return;
  }
}

}  // namespace

Json ocr_payload_json(const OcrPayload& p) {
  Json out = Json::object();
  out["source"] = p.source;
  out["nodeName"] = p.node_name;
  out["text"] = p.text;
  return out;
}

host::WindowOptions ocr_result_window_options() {
  host::WindowOptions o;
  o.label = kOcrResultLabel;
  o.page = kOcrResultPage;
  o.title = kOcrResultTitle;
  o.width = kOcrResultWidth;
  o.height = kOcrResultHeight;  // no position: centred when first shown
  o.visible = false;
  o.decorations = false;
  o.resizable = true;  // a fixed-size GTK window is held to its content's size
  o.transparent = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.focus_on_map = true;
  o.accept_focus = true;
  return o;
}

bool ocr_window_may_show(bool page_ready, bool has_payload, bool payload_dismissed) {
  return page_ready && has_payload && !payload_dismissed;
}

OcrFocusVerdict ocr_focus_verdict(const OcrFocusFacts& f) {
  if (!f.same_showing || !f.visible || f.active) return OcrFocusVerdict::Keep;
  return f.wm_says_active ? OcrFocusVerdict::Wait : OcrFocusVerdict::Close;
}

bool ocr_close_is_drag_blur(bool drag_begun, bool primary_down) { return drag_begun && primary_down; }

void zq_open_ocr_result_window(host::App app) {
  ocr_payload.clear();
  if (app.get_window(kOcrResultLabel)) return;
  ocr_page_ready = false;
  // A second open before the window exists starts a builder whose creation
  // fails on the taken label; it ends without a trace.
  (void)window::build_on_thread(ocr_result_window_options());
}

void zq_set_ocr_payload(host::App app, std::string source, std::string node_name, std::string text) {
  OcrPayload p{std::move(source), std::move(node_name), std::move(text)};
  Json json = ocr_payload_json(p);
  ocr_payload.set(std::move(p));
  ++g_result_gen;
  auto w = app.get_window(kOcrResultLabel);
  if (!w) return;
  (void)w->emit("ocrResult:payload", json);
  if (ocr_window_may_show(ocr_page_ready.load(), true, false)) show_or_hold(app, *w);
}

std::optional<Json> zq_get_ocr_payload() {
  auto p = ocr_payload.get();
  if (!p) return std::nullopt;
  return ocr_payload_json(*p);
}

Result<void> zq_close_ocr_result_window(host::App app) {
  auto w = app.get_window(kOcrResultLabel);
  if (!w) return {};
  auto pointer = platform::pointer_state();
  bool held = pointer && pointer->primary_down;
  if (ocr_close_is_drag_blur(g_drag_begun.load(), held)) return {};
  g_drag_begun = false;
  if (auto r = hide_ocr_result(*w); !r) return err("隐藏 OCR 结果窗失败: " + r.error());
  return {};
}

Result<void> zq_drag_ocr_result_window(host::Window calling) {
  if (calling.label() == kOcrResultLabel) g_drag_begun = true;
  if (auto r = calling.start_dragging(); !r) {
    g_drag_begun = false;
    return err("拖动 OCR 结果窗失败: " + r.error());
  }
  return {};
}

void ocr_page_ready_listener(host::App app) {
  ocr_page_ready = true;
  if (!result_due()) return;
  if (auto w = app.get_window(kOcrResultLabel)) show_or_hold(app, *w);
}

void show_held_ocr_result(const host::App& app) {
  if (!std::exchange(g_held, false) || !result_due()) return;
  if (auto w = app.get_window(kOcrResultLabel)) show_ocr_window(*w);
}

void ocr_result_window_event(const host::Window& w, host::WindowEventKind kind) {
  if (w.label() != kOcrResultLabel) return;
  if (kind == host::WindowEventKind::Focused) {
    g_drag_begun = false;
    return;
  }
  if (kind != host::WindowEventKind::Blurred) return;
  uint64_t showing = g_showing.load();
  try {
    std::thread(watch_focus_loss, showing).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[ocr] no focus watcher: %s\n", e.what());
  }
}

Result<void> hide_ocr_result(const host::Window& w) {
  ++g_showing;
  g_dismissed_gen = g_result_gen;
  auto visible = w.is_visible();
  if (visible && *visible)
    if (auto at = w.outer_position()) g_place.set(*at);
  return w.hide();
}

}  // namespace capture
