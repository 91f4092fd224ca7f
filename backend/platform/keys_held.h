// Whether keys are still held down on the keyboard.
//
// A global hotkey's key, while held, keeps the keyboard grabbed by us: keys
// we send meanwhile would reach us, not the application under the focus.
// Whoever sends keys after a hotkey press waits for its release first.
#pragma once

#include <chrono>

namespace platform {

// Waits until no key but the modifiers (Shift, Ctrl, Alt, ...) is down, at
// most `limit`, polling on a display connection of its own. True when they
// were released (or none was down), false on timeout or without a display.
bool wait_keys_released(std::chrono::milliseconds limit);

}  // namespace platform
