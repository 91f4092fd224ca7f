/*
 * Turns system errors, paths, raw bytes and the clock into values that can be shown or stored.
 * Validation and lossy repair both ask utf8_seq_len what is well formed, so they agree, and
 * repaired text passes is_valid_utf8. Unicode trimming works on byte offsets and asks
 * unicode_space_at at each end, with the copying form built on the view form.
 */
#include "common/text.h"

#include <chrono>
#include <cstring>

namespace vorelin {

std::string os_error_text(int errno_value) {
  return fill("{} (os error {})", std::strerror(errno_value), errno_value);
}

std::string os_error_text(const std::error_code& ec) {
  // Values of these two categories are errno numbers here, so strerror can explain them; other
  // categories number their errors their own way and keep their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which already fit in
  // one byte.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // A second byte below 0x90 would encode a value under U+10000, which fits in three bytes.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 would begin at U+110000, past the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // runs of ASCII eight bytes at a time
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A high bit in any of the eight bytes means non-ASCII; the test gives the same answer in
      // either byte order.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_seq_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so a cut-off sequence gives one U+FFFD per byte: a lone E4 B8
      // becomes two.
      i += 1;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

uint64_t unix_now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Without the check, the cast would turn a negative count into a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

namespace {
// Byte length of a Unicode white-space character at s[i], or 0.
size_t unicode_space_at(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](const char* seq) { return s.substr(i).starts_with(seq); };
  static const char* const seqs[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* q : seqs)
    if (starts(q)) return std::strlen(q);
  // U+2000..U+200A
  if (s.size() - i >= 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char c2 = s[i + 2];
    if (c2 >= 0x80 && c2 <= 0x8A) return 3;
  }
  return 0;
}
}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

// The result points into `s`, so it is usable only as long as those bytes live. Text that is all
// white space gives an empty view.
std::string_view trim_unicode_view(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t n = unicode_space_at(s, a);
    if (!n) break;
    a += n;
  }
  size_t b = s.size();
  while (b > a) {
    // step back to the start of the previous character
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = unicode_space_at(s, k);
    // The character found must end exactly at `b`. For "a", a space and a stray 0x80, the step
    // back lands on the space, whose one byte ends short of `b`, so trimming stops and nothing is
    // cut.
    if (!n || k + n != b) break;
    b = k;
  }
  return s.substr(a, b - a);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+4E2D the three parts are 0x4, 0x38 and 0x2D, giving E4 B8 AD.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorelin
