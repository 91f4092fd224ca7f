// The clipboard functions shared by the selection flows and the drag-out:
// Unicode text only, on the system clipboard through the host
// (host/clipboard.h). The writing side, the backup slot and the selection
// copy join them here.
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

// Command (async): the clipboard's text, "" when there is none.
std::string zq_clipboard_read_text();

// The text as a read hands it out: up to the first U+0000, ill-formed UTF-8
// replaced by U+FFFD.
std::string clipboard_text_from(std::string_view raw);

}  // namespace translate
