// Building auxiliary windows: every window but `main` (quick capture, quick
// translate, the capture and OCR windows, toasts, the real-time windows,
// records, note windows).
//
// An auxiliary window is made the first time it is needed, by a builder
// thread: the window itself is created on the main loop (the host does that
// and the builder waits), then the builder does what must follow (placing,
// styling, the short waits before showing) on its own thread, so that no
// wait ever holds the main loop. Window operations from the builder are
// posted to the main loop by the host.
//
// Every auxiliary page shares the one web process of the auxiliary views
// (the host relates each new view to a living one; see backend/README.md).
#pragma once

#include <cstdint>
#include <functional>

#include "host/host.h"
#include "platform/monitors.h"

namespace window {

// Options for a floating window: hidden, transparent (RGBA visual),
// undecorated, above the others, left alone by the window manager
// (override-redirect: exactly where it is put, in no task list), never
// taking the keyboard focus. Resizable to the host, because GTK holds a
// fixed-size window to its content's size; it has no frame to resize with.
host::WindowOptions floating_window_options(std::string label, std::string page, std::string title);

// Options for a floating window that covers one monitor (the drag-out and
// capture overlays): left alone by the window manager, so it lies exactly on
// the monitor in X pixels and no focus-stealing rule keeps the keyboard from
// it; it takes the keyboard once it shows itself (Escape). Sized to the
// monitor in logical pixels at `scale`.
host::WindowOptions monitor_overlay_options(std::string label, std::string page, const platform::ScreenArea& monitor,
                                            double scale);
// Moves and sizes the window onto the monitor (physical pixels); errors dropped.
void cover_monitor(const host::Window& w, const platform::ScreenArea& monitor);

// Starts a builder thread: creates the window, then runs `then` with it on
// the builder thread. A failed creation (a window with that label appeared
// meanwhile) ends the builder silently. False, with one line on stderr, when
// no thread could be started.
bool build_on_thread(host::WindowOptions options, std::function<void(const host::Window&)> then = nullptr);

// Command zq_show_ghost_overlay: shows the calling window above the others
// and gives it the keyboard. An overlay page calls it once it has painted,
// so it is never seen empty; the capture overlay's zq_show_overlay is the
// same body.
void zq_show_ghost_overlay(host::Window calling);

// Where a reused floating window waits between uses: far off every screen.
inline constexpr int32_t kParkedAt = -32000;
// Moves the window to (kParkedAt, kParkedAt) physical pixels and hides it;
// errors are dropped. Any thread.
void park_window(const host::Window& w);

}  // namespace window
