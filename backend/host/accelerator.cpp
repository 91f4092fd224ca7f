// Reading accelerator texts ("Ctrl+Shift+'") into modifiers and an X keysym.
// Plain text work: the keysyms are the X protocol's numbers, so nothing here
// needs a display.
#include <algorithm>
#include <cctype>
#include <optional>

#include "common/text.h"
#include "host/global_shortcuts.h"

namespace host {

using vorelin::err;
using vorelin::Result;

namespace {

// Keysyms of the named keys (X11 keysymdef.h).
constexpr uint32_t kSpace = 0x0020, kTab = 0xff09, kEscape = 0xff1b, kF1 = 0xffbe;
constexpr uint32_t kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53, kDown = 0xff54;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The one code point of a UTF-8 text, or nothing when it holds more or less.
std::optional<uint32_t> single_code_point(std::string_view s) {
  if (s.empty() || !vorelin::is_valid_utf8(s)) return std::nullopt;
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  if (len == 1) return b;
  uint32_t cp = b & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

std::optional<uint32_t> named_key(std::string_view name) {
  std::string n = lower(name);
  if (n == "space") return kSpace;
  if (n == "tab") return kTab;
  if (n == "escape" || n == "esc") return kEscape;
  if (n == "left" || n == "arrowleft") return kLeft;
  if (n == "up" || n == "arrowup") return kUp;
  if (n == "right" || n == "arrowright") return kRight;
  if (n == "down" || n == "arrowdown") return kDown;
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' && std::all_of(n.begin() + 1, n.end(), ::isdigit)) {
    int k = std::stoi(n.substr(1));
    if (n[1] != '0' && k >= 1 && k <= 24) return kF1 + uint32_t(k - 1);
  }
  return std::nullopt;
}

// A printable character is its own keysym: Latin-1 by its code, the rest of
// Unicode as 0x01000000 plus its code point; letters count in lower case.
std::optional<uint32_t> character_key(std::string_view text) {
  auto cp = single_code_point(text);
  if (!cp || *cp < 0x20 || (*cp >= 0x7f && *cp < 0xa0)) return std::nullopt;
  uint32_t c = *cp;
  if (c < 0x80) return uint32_t(std::tolower(int(c)));
  if (c < 0x100) return (c >= 0xc0 && c <= 0xde && c != 0xd7) ? c + 0x20 : c;  // À..Þ → à..þ
  return 0x01000000u | c;
}

}  // namespace

std::string accelerator_unreadable_text(std::string_view accelerator) {
  return vorelin::fill("无法识别的快捷键：{}", accelerator);
}

std::string accelerator_taken_text(std::string_view accelerator) {
  return vorelin::fill("快捷键已被占用：{}", accelerator);
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  // The key is what follows the last "+", except that a text ending in "++"
  // (or "+" alone) names the plus key itself.
  std::string_view mods, key;
  if (text == "+") {
    key = text;
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    key = text.substr(text.size() - 1);
    mods = text.substr(0, text.size() - 2);
    if (mods.empty()) return err(accelerator_unreadable_text(text));
  } else if (auto at = text.rfind('+'); at == std::string_view::npos) {
    key = text;
  } else {
    key = text.substr(at + 1);
    mods = text.substr(0, at);
    if (mods.empty()) return err(accelerator_unreadable_text(text));
  }

  Accelerator a;
  while (!mods.empty()) {
    auto at = mods.find('+');
    std::string m = lower(mods.substr(0, at));
    mods = at == std::string_view::npos ? std::string_view() : mods.substr(at + 1);
    if (m == "ctrl" || m == "control")
      a.ctrl = true;
    else if (m == "shift")
      a.shift = true;
    else if (m == "alt")
      a.alt = true;
    else if (m == "super")
      a.super = true;
    else
      return err(accelerator_unreadable_text(text));
    if (at != std::string_view::npos && mods.empty()) return err(accelerator_unreadable_text(text));
  }

  std::optional<uint32_t> sym = single_code_point(key) ? character_key(key) : named_key(key);
  if (!sym) return err(accelerator_unreadable_text(text));
  a.keysym = *sym;
  return a;
}

}  // namespace host
