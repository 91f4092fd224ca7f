#include <glib.h>

#include "common/text.h"
#include "platform/platform.h"

namespace platform {

std::string lowercase_full(std::string_view utf8) {
  // Text without 'I' or any byte beyond ASCII lowers the same in every
  // locale (only Turkic locales map 'I' elsewhere), so it skips GLib.
  bool plain = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == 'I') {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = vorelin::is_valid_utf8(utf8) ? std::string(utf8) : vorelin::lossy_utf8(utf8);
  // GLib answers C strings: each run between NULs is lowered on its own.
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (true) {
    size_t nul = rest.find('\0');
    std::string_view run = rest.substr(0, nul);
    gchar* lower = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
    if (lower) out.append(lower);
    g_free(lower);
    if (nul == std::string_view::npos) break;
    out.push_back('\0');
    rest.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace platform
