// The clipboard functions shared by the selection flows and the drag-out:
// Unicode text only, on the system clipboard through the host
// (host/clipboard.h). The backup slot and the selection copy join them here.
// Each waits at most a second for the main loop; call them from a task
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace translate {

// The clipboard's text, cut at the first U+0000, with ill-formed UTF-8
// replaced by U+FFFD; nothing when the clipboard holds no text or cannot be
// read. An empty text is "", not nothing. Waits at most a second; call it
// from a task thread.
std::optional<std::string> clipboard_read_text();

// Replaces the clipboard with the text (UTF-8, in every text format); false
// when the clipboard could not be taken. Whatever it held before, of any
// format, is gone.
bool clipboard_write_text(std::string_view text);

// Leaves the clipboard empty, whatever it held; false when that could not
// be done.
bool clipboard_empty();

// Command (async): the clipboard's text, "" when there is none.
std::string zq_clipboard_read_text();

// The text as a read hands it out: up to the first U+0000, ill-formed UTF-8
// replaced by U+FFFD.
std::string clipboard_text_from(std::string_view raw);

}  // namespace translate
