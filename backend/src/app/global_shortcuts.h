// The eight global hotkeys: their default accelerators, registration with
// the user's accelerators, and what each one does when pressed.
//
// The setup hook registers the defaults before any page exists; the main
// page later sends the user's map through zq_apply_global_shortcuts, which
// replaces every registration. Presses arrive on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "host/global_shortcuts.h"
#include "host/host.h"

namespace app {

// One action that could not be registered: the accelerator tried and the host's text.
struct ShortcutFailure {
  std::string action_id;
  std::string key;
  std::string error;
};

struct GlobalShortcutDefault {
  std::string_view action_id;
  std::string_view accelerator;
};

// The back end's defaults, in registration order (the pages list them in an order of their own).
inline constexpr std::array<GlobalShortcutDefault, 8> GLOBAL_SHORTCUT_DEFAULTS{{
    {"globalQuickCapture", "Alt+M"},
    {"globalOcrCapture", "Alt+."},
    {"globalFullScreenShot", "Alt+,"},
    {"globalQuickTranslateShot", "Ctrl+'"},
    {"globalQuickTranslateSel", "Ctrl+/"},
    {"globalQuickTranslateEmpty", "Ctrl+Shift+/"},
    {"globalTranslateReplace", "Ctrl+;"},
    {"realtime-translate", "Ctrl+Shift+'"},
}};

// The host's facility as registration uses it; tests put a recording one in its place.
struct ShortcutHost {
  std::function<void()> unregister_all;
  std::function<vorelin::Result<void>(const std::string& accelerator, host::ShortcutCallback)> register_one;
};
const ShortcutHost& system_shortcut_host();

// Releases every registration, then registers the eight actions in table
// order, each with the user's accelerator when the map holds one that is not
// blank (used as given), else its default. Answers the actions that failed,
// in registration order; the others work.
std::vector<ShortcutFailure> register_global_shortcuts(const host::App& app,
                                                       const std::map<std::string, std::string>& user_map,
                                                       const ShortcutHost& h = system_shortcut_host());

// The callback registered for one action: it keeps the application handle and
// the action id, and runs on_global_shortcut at every press.
host::ShortcutCallback global_shortcut_handler(const host::App& app, std::string action_id);

// What a press does, by action id (any other id does nothing). `x_time` is
// the press's X server time, for the windows the action presents.
void on_global_shortcut(const host::App& app, std::string_view action_id, uint32_t x_time);

// The page's command: the failures as [{actionId, key, error}]; never fails.
vorelin::Json zq_apply_global_shortcuts(const host::App& app, const std::map<std::string, std::string>& map);

// While the shortcut settings record a key, every registration is released so
// that the combination reaches the page; resuming registers the last map again.
void zq_pause_global_shortcuts(const host::App& app, bool paused);

}  // namespace app
