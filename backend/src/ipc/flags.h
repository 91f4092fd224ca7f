// Process-wide flags kept by the dispatcher's own commands. Atomics with no
// lock: the 8-second start fallback and the close handling read and write
// them from other threads.
#pragma once

#include <atomic>

namespace ipc {

// Written by zq_set_close_behavior and the start fallback; read by the main
// window's close handling, the start fallback and the window log.
inline std::atomic<bool> close_to_tray{true};
inline std::atomic<bool> close_to_tray_asked{false};
// Set once the page has pushed its close preferences; read by the fallback.
inline std::atomic<bool> close_prefs_set{false};
// Written by zq_set_quick_capture_logo, read by zq_get_quick_capture_logo.
inline std::atomic<bool> quick_capture_logo{true};

// The dispatcher's own commands.
void zq_set_close_behavior(bool close_to_tray_value, bool asked);
void zq_set_quick_capture_logo(bool show);
bool zq_get_quick_capture_logo();

}  // namespace ipc
