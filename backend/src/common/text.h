// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorelin {

namespace detail {
inline void fill_one(std::string& out, std::string_view& tpl, std::string_view arg) {
  auto at = tpl.find("{}");
  if (at == std::string_view::npos) return;
  out.append(tpl.substr(0, at));
  out.append(arg);
  tpl.remove_prefix(at + 2);
}
inline std::string to_piece(std::string_view s) { return std::string(s); }
inline std::string to_piece(const std::string& s) { return s; }
inline std::string to_piece(const char* s) { return s ? s : ""; }
inline std::string to_piece(bool b) { return b ? "true" : "false"; }
template <class N>
  requires std::is_arithmetic_v<N>
inline std::string to_piece(N n) {
  return std::to_string(n);
}
}  // namespace detail

// Fills the "{}" placeholders of a message template in order, as the
// program's Chinese messages are written ("显示窗口失败: {}").
template <class... A>
std::string fill(std::string_view tpl, const A&... args) {
  std::string out;
  (detail::fill_one(out, tpl, detail::to_piece(args)), ...);
  out.append(tpl);
  return out;
}

// "message (os error N)", the form every failed system call is reported in.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// Milliseconds since 1970 (0 before 1970).
uint64_t unix_now_ms();

std::string trim_ascii(std::string_view s);
// Trims Unicode white space (ASCII blanks, NBSP, the U+2000 block, ideographic space...).
std::string trim_unicode(std::string_view s);
// The same without a copy: the part of `s` between its white space.
std::string_view trim_unicode_view(std::string_view s);

}  // namespace vorelin
