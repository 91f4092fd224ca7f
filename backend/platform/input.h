// Synthetic input, as if it came from the keyboard and the mouse: what the
// program sends to other applications to paste into them (the XTest
// extension on X11). Any thread; the calls share one display connection of
// their own under a lock. False when the display or the extension is not
// there; what the receiving application makes of the input is not known.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// Keys by their X keysym.
using KeySym = uint32_t;
inline constexpr KeySym kKeyControl = 0xffe3;  // Control_L
inline constexpr KeySym kKeyC = 0x0063;
inline constexpr KeySym kKeyV = 0x0076;

struct KeyInput {
  KeySym key = 0;
  bool down = true;
};

// The key presses and releases in order, sent together.
bool send_keys(const std::vector<KeyInput>& keys);
// Ctrl down, key down, key up, Ctrl up: the chord an application reads as
// Ctrl+key.
bool send_ctrl_chord(KeySym key);

// Moves the pointer to a point of the virtual screen (physical pixels).
bool move_pointer(int32_t x, int32_t y);
// A press and a release of the primary (left) button where the pointer is.
bool click_primary();

}  // namespace platform
