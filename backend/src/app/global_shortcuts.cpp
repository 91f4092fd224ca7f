#include "app/global_shortcuts.h"

#include <cstdio>

#include "app/quick_capture.h"
#include "capture/capture_overlay.h"
#include "common/slot.h"
#include "common/text.h"
#include "shell/main_window.h"
#include "translate/selection.h"

namespace app {

namespace {

// The user's map of the last registration. Written by register_global_shortcuts
// (main thread), read by zq_pause_global_shortcuts to register it again.
vorelin::Slot<std::map<std::string, std::string>> last_user_map;

bool blank(std::string_view s) { return vorelin::trim_unicode(s).empty(); }

// ---------------------------------------------------------------- what a press does
//
// One row per action: the entry point of the part of the program that serves
// it, called on the main thread with the press's X server time. A part that is
// not built yet has no entry point here; a press then only logs one line, and
// that part's own change fills its rows in.
//
// - capture overlay: set the overlay purpose, then open_capture_overlay on the
//   monitor under the cursor;
// - selection flows: start one flow per press on the blocking pool and return;
// - quick capture: quick_capture_hotkey opens the window or brings it forward.

void realtime_toggle(const host::App& app, uint32_t) {
  shell::emit_to_main(app, "realtime:toggle", vorelin::Json::object());
}

void quick_translate_selection(const host::App& app, uint32_t) { translate::start_quick_translate_toast_flow(app); }
void quick_translate_empty(const host::App& app, uint32_t) { translate::start_quick_translate_capture_flow(app); }
void translate_replace(const host::App& app, uint32_t) { translate::start_quick_translate_replace_flow(app); }

struct HotkeyAction {
  std::string_view action_id;
  void (*run)(const host::App&, uint32_t x_time);
  std::string_view waiting_for;  // what a press would open, while `run` is missing
};

constexpr HotkeyAction kHotkeyActions[] = {
    {"globalQuickCapture", quick_capture_hotkey, ""},
    {"globalOcrCapture", capture::ocr_capture_hotkey, ""},
    {"globalFullScreenShot", capture::screenshot_hotkey, ""},
    {"globalQuickTranslateShot", capture::translate_shot_hotkey, ""},
    {"globalQuickTranslateSel", quick_translate_selection, ""},
    {"globalQuickTranslateEmpty", quick_translate_empty, ""},
    {"globalTranslateReplace", translate_replace, ""},
    {"realtime-translate", realtime_toggle, ""},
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
    if (a.action_id != action_id) continue;
    if (a.run)
      a.run(app, x_time);
    else
      std::fprintf(stderr, "[hotkey] %.*s: %.*s is not built yet\n", int(action_id.size()), action_id.data(),
                   int(a.waiting_for.size()), a.waiting_for.data());
    return;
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
