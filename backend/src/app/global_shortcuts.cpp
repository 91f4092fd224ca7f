#include "app/global_shortcuts.h"

#include <cstdio>

#include "common/slot.h"
#include "common/text.h"
#include "shell/main_window.h"

namespace app {

namespace {

// The user's map of the last registration. Written by register_global_shortcuts
// (main thread), read by zq_pause_global_shortcuts to register it again.
vorelin::Slot<std::map<std::string, std::string>> last_user_map;

bool blank(std::string_view s) { return vorelin::trim_unicode(s).empty(); }

// ---------------------------------------------------------------- what a press does
//
// Each row names the entry point of the part of the program that serves the
// action. A part that is not built yet has a stand-in that only logs the press;
// its own change replaces the stand-in with the real entry point here.

void log_press(std::string_view action_id, std::string_view what) {
  std::fprintf(stderr, "[hotkey] %.*s: %.*s\n", int(action_id.size()), action_id.data(), int(what.size()), what.data());
}

// Capture overlay: sets the overlay purpose, then open_capture_overlay on the monitor under the cursor.
void capture_overlay_ocr(const host::App&, uint32_t) {
  log_press("globalOcrCapture", "capture overlay (ocr) not built yet");
}
void capture_overlay_shot(const host::App&, uint32_t) {
  log_press("globalFullScreenShot", "capture overlay (shot) not built yet");
}
void capture_overlay_translate(const host::App&, uint32_t) {
  log_press("globalQuickTranslateShot", "capture overlay (translate) not built yet");
}
// Quick capture: quick_capture_hotkey opens the window or brings it forward.
void quick_capture(const host::App&, uint32_t) {
  log_press("globalQuickCapture", "quick capture window not built yet");
}
// Selection flows: one short thread per press (toast, capture and replace flows).
void selection_toast_flow(const host::App&, uint32_t) {
  log_press("globalQuickTranslateSel", "selection translate flow not built yet");
}
void selection_capture_flow(const host::App&, uint32_t) {
  log_press("globalQuickTranslateEmpty", "quick translate window not built yet");
}
void selection_replace_flow(const host::App&, uint32_t) {
  log_press("globalTranslateReplace", "translate-and-replace flow not built yet");
}
void realtime_toggle(const host::App& app, uint32_t) {
  shell::emit_to_main(app, "realtime:toggle", vorelin::Json::object());
}

struct HotkeyAction {
  std::string_view action_id;
  void (*run)(const host::App&, uint32_t x_time);
};

constexpr HotkeyAction kHotkeyActions[] = {
    {"globalQuickCapture", quick_capture},
    {"globalOcrCapture", capture_overlay_ocr},
    {"globalFullScreenShot", capture_overlay_shot},
    {"globalQuickTranslateShot", capture_overlay_translate},
    {"globalQuickTranslateSel", selection_toast_flow},
    {"globalQuickTranslateEmpty", selection_capture_flow},
    {"globalTranslateReplace", selection_replace_flow},
    {"realtime-translate", realtime_toggle},
};

}  // namespace

const ShortcutHost& system_shortcut_host() {
  static const ShortcutHost h{host::global_shortcut_unregister_all, host::global_shortcut_register};
  return h;
}

std::vector<ShortcutFailure> register_global_shortcuts(const host::App& app,
                                                       const std::map<std::string, std::string>& user_map,
                                                       const ShortcutHost& h) {
  last_user_map.set(user_map);
  h.unregister_all();
  std::vector<ShortcutFailure> failures;
  for (const auto& def : GLOBAL_SHORTCUT_DEFAULTS) {
    std::string id(def.action_id);
    auto it = user_map.find(id);
    std::string accelerator = it != user_map.end() && !blank(it->second) ? it->second : std::string(def.accelerator);
    if (auto r = h.register_one(accelerator, global_shortcut_handler(app, id)); !r)
      failures.push_back({id, accelerator, r.error()});
  }
  return failures;
}

host::ShortcutCallback global_shortcut_handler(const host::App& app, std::string action_id) {
  return [app, action_id = std::move(action_id)](uint32_t x_time) { on_global_shortcut(app, action_id, x_time); };
}

void on_global_shortcut(const host::App& app, std::string_view action_id, uint32_t x_time) {
  for (const auto& a : kHotkeyActions) {
    if (a.action_id == action_id) {
      a.run(app, x_time);
      return;
    }
  }
}

vorelin::Json zq_apply_global_shortcuts(const host::App& app, const std::map<std::string, std::string>& map) {
  vorelin::Json out = vorelin::Json::array();
  for (const auto& f : register_global_shortcuts(app, map))
    out.push_back(vorelin::Json{{"actionId", f.action_id}, {"key", f.key}, {"error", f.error}});
  return out;
}

void zq_pause_global_shortcuts(const host::App& app, bool paused) {
  if (paused) {
    system_shortcut_host().unregister_all();
    return;
  }
  register_global_shortcuts(app, last_user_map.get().value_or(std::map<std::string, std::string>{}));
}

}  // namespace app
