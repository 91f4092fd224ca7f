#include <clocale>
#include <cstring>

#include <glib.h>

#include "common/text.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Scripts without letter case, where lowering changes nothing: general
// punctuation, CJK symbols and punctuation, kana, CJK ideographs (with
// extension A), Hangul syllables, and the half- and full-width forms but
// for the full-width capitals.
bool caseless(uint32_t cp) {
  return (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xFF00 && cp <= 0xFFEF && !(cp >= 0xFF21 && cp <= 0xFF3A));
}

// Text of ASCII and caseless characters only lowers by mapping A-Z, in every
// locale but the Turkic ones (where 'I' lowers to a dotless i). Anything else
// goes to GLib. Answers false when GLib must do it.
bool lower_simple(std::string_view s, std::string& out) {
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  bool turkic = locale && (std::strncmp(locale, "tr", 2) == 0 || std::strncmp(locale, "az", 2) == 0);
  out.assign(s);
  for (size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        if (turkic && c == 'I') return false;
        out[i] = static_cast<char>(c - 'A' + 'a');
      }
      ++i;
      continue;
    }
    // a three-byte sequence (the caseless ranges all lie there); the text is UTF-8
    if ((c & 0xF0) != 0xE0 || i + 2 >= out.size()) return false;
    uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(out[i + 1]) & 0x3Fu) << 6) |
                  (static_cast<unsigned char>(out[i + 2]) & 0x3Fu);
    if (!caseless(cp)) return false;
    i += 3;
  }
  return true;
}

}  // namespace

std::string lowercase_full(std::string_view utf8) {
  std::string valid = vorelin::is_valid_utf8(utf8) ? std::string(utf8) : vorelin::lossy_utf8(utf8);
  std::string out;
  if (lower_simple(valid, out)) return out;
  // GLib answers C strings: each run between NULs is lowered on its own.
  out.clear();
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
