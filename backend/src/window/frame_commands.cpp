/*
 * Carries out the title-bar commands on the calling window and turns a failed host call into an
 * error text. A close goes through handle_main_close, which may ask the page instead; the answer
 * comes back through zq_resolve_close, which exits or hides `main`. Pin mode keeps the earlier
 * geometry in pin_restore, filled by the pinning call and used up by the unpinning one.
 */
#include "window/frame_commands.h"

#include <cmath>

#include "common/text.h"
#include "shell/exit.h"
#include "shell/main_window.h"
#include "shell/window_log.h"
#include "window/main_frame.h"

namespace window {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::Result;

Result<void> zq_window_start_dragging(host::Window window) {
  auto r = window.start_dragging();
  if (!r) return err(fill("窗口拖拽失败: {}", r.error()));
  return {};
}

Result<void> zq_window_start_resizing(host::Window window, std::string direction) {
  // A maximised window is not resized; a failed question does not stop it.
  if (auto maximized = window.is_maximized(); maximized && *maximized) return {};
  // Matching is exact and case-sensitive; a direction outside this table ends in the error after
  // the loop.
  static const std::pair<const char*, host::ResizeEdge> kEdges[] = {
      {"w", host::ResizeEdge::W},   {"e", host::ResizeEdge::E},   {"n", host::ResizeEdge::N},
      {"nw", host::ResizeEdge::NW}, {"ne", host::ResizeEdge::NE}, {"s", host::ResizeEdge::S},
      {"sw", host::ResizeEdge::SW}, {"se", host::ResizeEdge::SE}};
  for (auto& [name, edge] : kEdges) {
    if (direction != name) continue;
    auto r = window.start_resizing(edge);
    if (!r) return err(fill("获取窗口句柄失败: {}", r.error()));
    return {};
  }
  return err(fill("未知的拉伸方向: {}", direction));
}

Result<void> zq_window_minimize(host::Window window) {
  auto r = window.minimize();
  if (!r) return err(fill("最小化窗口失败: {}", r.error()));
  return {};
}

// The value returned is the new state: false after restoring, true after maximising. When the
// current state cannot be read, neither is attempted.
Result<bool> zq_window_toggle_maximize(host::Window window) {
  auto maximized = window.is_maximized();
  if (!maximized) return err(fill("读取最大化状态失败: {}", maximized.error()));
  if (*maximized) {
    auto r = window.unmaximize();
    if (!r) return err(fill("还原窗口失败: {}", r.error()));
    return false;
  }
  auto r = window.maximize();
  if (!r) return err(fill("最大化窗口失败: {}", r.error()));
  return true;
}

Result<void> zq_window_close(host::Window window) {
  // False means the window must not close now (it was hidden, the page is being asked, or an exit
  // is under way); the command still succeeds.
  if (!handle_main_close(window, "titlebar-x")) return {};
  auto r = window.close();
  if (!r) return err(fill("关闭窗口失败: {}", r.error()));
  return {};
}

void zq_main_window_show(host::App app) { shell::show_main_window(app); }

Result<void> zq_resolve_close(host::App app, std::string action) {
  // Any answer settles the question, even one matching no action below, so the next close may ask
  // again.
  close_ask_pending.store(false);
  // The page wrote its save before it answered.
  if (action == "exit") shell::exit_process_now();
  if (action == "tray") {
    shell::log_window_event("modal", "tray", "resolve-close");
    if (auto main = app.get_window("main")) {
      auto r = main->hide();
      if (!r) return err(fill("隐藏窗口失败: {}", r.error()));
    }
    hide_ocr_result_window(app);
  }
  return {};
}

Result<Json> zq_set_pin_mode(host::Window window, bool pinned, std::optional<double> width,
                             std::optional<double> height, std::optional<double> x, std::optional<double> y) {
  auto scale = window.scale_factor();
  if (!scale) return err(fill("读取缩放因子失败: {}", scale.error()));
  // A scale of 0 or less counts as 1, which keeps the divisions at the end valid.
  double s = *scale > 0 ? *scale : 1.0;
  // Rounds to the nearest pixel: 300.5 at scale 1.5 is 450.75, giving 451.
  auto to_physical = [s](double v) { return static_cast<int64_t>(std::llround(v * s)); };

  if (pinned) {
    // Runs before any change to the window: a failed read leaves the slot empty and the window as
    // it was.
    Result<void> taken = pin_restore.with([&](std::optional<PinSnapshot>& slot) -> Result<void> {
      if (slot) return {};  // pinned twice: the first snapshot stays
      auto size = window.inner_size();
      if (!size) return err(fill("读取窗口尺寸失败: {}", size.error()));
      auto pos = window.outer_position();
      if (!pos) return err(fill("读取窗口位置失败: {}", pos.error()));
      slot = PinSnapshot{size->width, size->height, pos->x, pos->y};
      return {};
    });
    if (!taken) return taken.take_error();
    // Size and position are each applied only when both of their values are given. Raising a size
    // to at least 1 keeps a negative one from wrapping to a huge unsigned number.
    if (width && height) {
      auto r = window.set_inner_size(host::Size{static_cast<uint32_t>(std::max<int64_t>(1, to_physical(*width))),
                                                static_cast<uint32_t>(std::max<int64_t>(1, to_physical(*height)))});
      if (!r) return err(fill("设置窗口尺寸失败: {}", r.error()));
    }
    if (x && y) {
      auto r = window.set_outer_position(
          host::Position{static_cast<int32_t>(to_physical(*x)), static_cast<int32_t>(to_physical(*y))});
      if (!r) return err(fill("设置窗口位置失败: {}", r.error()));
    }
    auto r = window.set_always_on_top(true);
    if (!r) return err(fill("窗口置顶失败: {}", r.error()));
    return Json();
  }

  auto size = window.inner_size();
  if (!size) return err(fill("读取窗口尺寸失败: {}", size.error()));
  auto pos = window.outer_position();
  if (!pos) return err(fill("读取窗口位置失败: {}", pos.error()));
  if (auto r = window.set_always_on_top(false); !r) return err(fill("取消窗口置顶失败: {}", r.error()));
  // Taking the snapshot empties the slot, so the next pin records afresh. An unpin with no
  // snapshot only drops always-on-top and reports the geometry.
  if (auto snap = pin_restore.take()) {
    if (auto r = window.set_inner_size(host::Size{snap->width, snap->height}); !r)
      return err(fill("恢复窗口尺寸失败: {}", r.error()));
    if (auto r = window.set_outer_position(host::Position{snap->x, snap->y}); !r)
      return err(fill("恢复窗口位置失败: {}", r.error()));
  }
  return to_reply(PinGeometry{size->width / s, size->height / s, pos->x / s, pos->y / s});
}

Json to_reply(const PinGeometry& g) {
  return Json{{"width", g.width}, {"height", g.height}, {"x", g.x}, {"y", g.y}};
}

}  // namespace window
