// Who owns the clipboard, as the selection flows watch it: a counter of
// owner changes, and keeping our own text alive when the program ends.
#pragma once

#include <cstdint>

namespace host {

// Counts the clipboard's owner changes (XFixes selection notices), ours
// included. The count is the server's, read on a connection of its own: a
// change the server made before the call is in it, however long the main
// loop takes to hear of it. Without that connection, GTK's "owner-change" on
// the main loop counts instead. The first call starts the watch; a change
// that came before it is not counted. Any thread.
uint64_t clipboard_sequence();

// At exit, on the main thread: when we own the clipboard, hands its text to
// a clipboard manager (where one runs), so a restored text outlives us.
void keep_clipboard_at_exit();

}  // namespace host
