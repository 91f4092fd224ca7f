/*
 * Passes text between the host clipboard and its callers. A read goes through clipboard_text_from
 * before it is handed out, while a write gives the host its own copy of the text as it is.
 */
#include "translate/clipboard.h"

#include "common/text.h"
#include "host/clipboard.h"

namespace translate {

std::string clipboard_text_from(std::string_view raw) {
  auto nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  return vorelin::lossy_utf8(raw);
}

std::optional<std::string> clipboard_read_text() {
  auto text = host::read_clipboard_text();
  // Nothing stays distinct from an empty text here; only zq_clipboard_read_text folds the two
  // together.
  if (!text) return std::nullopt;
  return clipboard_text_from(*text);
}

bool clipboard_write_text(std::string_view text) {
  return host::take_clipboard_text(std::string(text)) == host::ClipboardTake::Taken;
}

bool clipboard_empty() { return host::clear_clipboard(); }

std::string zq_clipboard_read_text() { return clipboard_read_text().value_or(std::string()); }

}  // namespace translate
