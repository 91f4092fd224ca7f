// Unicode text services of the system's libraries (GLib's tables).
#include <glib.h>

#include "common/text.h"
#include "platform/platform.h"

namespace platform {

std::string casefold(std::string_view text) {
  std::string valid = vorelin::lossy_utf8(text);
  gchar* folded = g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = folded ? folded : "";
  g_free(folded);
  return out;
}

std::optional<std::string> file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace platform
