// Global shortcuts: key combinations that reach the program whichever window
// has the focus.
//
// An accelerator is written "Ctrl", "Shift", "Alt" and "Super" (any case, any
// order) and one key, joined with "+": a printable character is its own key
// (letters in either case), "Space", "Tab", "F1" to "F24" and the arrows
// ("Left", "Up", "Right", "Down", or "ArrowLeft" … as the pages write them)
// by name. "Ctrl++" is Ctrl with the plus key.
//
// On X11 each accelerator is a passive grab of its key on the root window,
// taken for every combination of CapsLock and NumLock, so the lock keys do not
// matter. Presses reach a filter on the root window on the main thread; a key
// held down fires once (the keyboard's repeats are ignored). The callback gets
// the press's X server time, which a window it presents should pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace host {

struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  uint32_t keysym = 0;  // the X keysym of the key
};

// Reads an accelerator's text; fails with accelerator_unreadable_text.
vorelin::Result<Accelerator> parse_accelerator(std::string_view text);

// The failures, in the words the pages show.
std::string accelerator_unreadable_text(std::string_view accelerator);
std::string accelerator_taken_text(std::string_view accelerator);

using ShortcutCallback = std::function<void(uint32_t x_time)>;

// Grabs the accelerator and calls on_press (main thread) for every press.
// Fails "cannot read" for a text parse_accelerator refuses or a key this
// keyboard does not have, and "already taken" when another program holds
// the combination, or we hold it already for another callback.
vorelin::Result<void> global_shortcut_register(const std::string& accelerator, ShortcutCallback on_press);
// Releases the program's grab of one accelerator (as registered); nothing
// when it holds none.
void global_shortcut_unregister(const std::string& accelerator);
// Releases every grab the program holds (never another program's).
void global_shortcut_unregister_all();
// The accelerators held now, in registration order.
std::vector<std::string> global_shortcuts_held();

}  // namespace host
