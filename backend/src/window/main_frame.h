// The main window's close behaviour, first show and show fallback.
#pragma once

#include <atomic>
#include <string>

#include "common/result.h"
#include "host/host.h"

namespace window {

// Set by zq_resolve_close "exit" and the tray's "quit"; read by the close handling.
inline std::atomic<bool> quitting{false};
// Set by zq_window_ready; read by the start fallback.
inline std::atomic<bool> main_window_ready{false};
// Set while the page is being asked how to close; cleared by the answer or
// by the 5-second watchdog.
inline std::atomic<bool> close_ask_pending{false};

// The close handling of `main` (entry "wm-close" from the system close,
// "titlebar-x" from the title-bar button). True when the window may close.
bool handle_main_close(const host::Window& window, const std::string& entry);
// Closes every auxiliary window that exists (the exit branches).
void close_auxiliary_windows(const host::App& app);
// Closes the real-time overlays, bar, full-screen layer and floating button.
void close_rt_windows(const host::App& app);
void hide_ocr_result_window(const host::App& app);
// Sleeps 5 s; when the question is still open, logs that it expired.
void close_ask_watchdog(std::string entry);
// Sleeps 8 s; when the page never reported ready, makes close mean exit and
// shows `main` (unless launched by autostart).
void main_show_fallback(host::App app);

// Command: the main page is fully built.
// Has the system recompute the borderless frame of the window; every failure
// is ignored.
void refresh_window_frame(const host::Window& window);

vorelin::Result<void> zq_window_ready(host::Window window);

}  // namespace window
