// Our floating windows must neither be read by our own screen capture (they
// would be recognised and translated again) nor take the keyboard focus from
// the application the user works in. Recording mode lifts the exclusion for a
// while; its flag lives here because the quiet capture reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "host/host.h"

namespace realtime {

// RT_RECORDING: true while recording mode is on. Written only by
// rt_set_recording; read by the quiet capture.
inline std::atomic<bool> rt_recording{false};

// Registers the window so that our captures show what lies beneath it
// instead, and reads the registration back, up to 8 tries 12 ms apart.
// Silent on failure; a window without a native handle is left as it is.
void exclude_from_capture(const host::Window& window);
// The same for a native window id; true once the read-back shows it.
bool exclude_window_id(uint64_t id, const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);
// Lifts the exclusion (recording mode) and reads it back, up to 8 tries
// 12 ms apart; true once the window is capturable again.
bool allow_window_id(uint64_t id, const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

// Clicking the window never takes the keyboard focus, nor does showing it.
void add_no_activate_style(const host::Window& window);

// For end-to-end tests: excludes the windows whose labels are listed,
// comma-separated, in VORELIN_TEST_EXCLUDE_FROM_CAPTURE (a test switch: read
// only while VORELIN_TEST_CONTROL is set).
void exclude_windows_named_in_env(const host::App& app);

}  // namespace realtime
