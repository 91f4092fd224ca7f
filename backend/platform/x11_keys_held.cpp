// Held keys from XQueryKeymap, modifiers left out.
#include <X11/Xlib.h>

#include <array>
#include <thread>

#include "platform/keys_held.h"
#include "platform/x11_internal.h"

namespace platform {

namespace {

using Keymap = std::array<unsigned char, 32>;

// The modifier keycodes as a keymap mask.
Keymap modifier_mask(Display* d) {
  Keymap mask{};
  if (XModifierKeymap* m = XGetModifierMapping(d)) {
    // The map holds eight modifiers with max_keypermod slots each; unused slots are 0.
    for (int i = 0; i < 8 * m->max_keypermod; ++i) {
      KeyCode k = m->modifiermap[i];
      // One bit per keycode, laid out as in XQueryKeymap: keycode 37 is byte 4, bit 5.
      if (k) mask[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
    }
    XFreeModifiermap(m);
  }
  return mask;
}

bool other_keys_down(Display* d, const Keymap& modifiers) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (size_t i = 0; i < sizeof keys; ++i)
    if (static_cast<unsigned char>(keys[i]) & ~modifiers[i]) return true;
  return false;
}

}  // namespace

// False means that keys were still down at the limit or that no display could be opened.
bool wait_keys_released(std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  x11::route_errors_to_trap(d);
  Keymap modifiers = modifier_mask(d);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool released = false;
  // The keys are read before the clock is checked, so even a zero limit gets one real reading.
  while (!(released = !other_keys_down(d, modifiers)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  XCloseDisplay(d);
  return released;
}

}  // namespace platform
