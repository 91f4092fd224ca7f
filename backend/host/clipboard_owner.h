// Who owns the clipboard, as the selection flows watch it: a counter of
// owner changes, and keeping our own text alive when the program ends.
#pragma once

#include <cstdint>

namespace host {

// Counts the clipboard's owner changes (XFixes selection notices, GTK's
// "owner-change"), ours included. The first call starts the watch on the
// main loop and waits for it; a change that came before the watch started
// is not counted. Any thread.
uint64_t clipboard_sequence();

// At exit, on the main thread: when we own the clipboard, hands its text to
// a clipboard manager (where one runs), so a restored text outlives us.
void keep_clipboard_at_exit();

}  // namespace host
