#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace vorelin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

std::string symbol_text(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return vorelin::fill("'{}'", std::string(1, c));
  return vorelin::fill("byte {}", static_cast<int>(u));
}

}  // namespace

// Two characters for each 12-bit value: a capture of the whole screen is
// megabytes of Base64, made at half the lookups this way.
constexpr std::array<uint16_t, 4096> make_pairs() {
  std::array<uint16_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    // In memory order: the first character, then the second.
    const uint16_t first = uint8_t(kAlphabet[i >> 6]), second = uint8_t(kAlphabet[i & 63]);
    t[i] = std::endian::native == std::endian::little ? uint16_t(first | second << 8) : uint16_t(first << 8 | second);
  }
  return t;
}
constexpr auto kPairs = make_pairs();

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  // Six bytes at a time through one 8-byte load and store, then threes.
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    const uint16_t pairs[4] = {kPairs[(v >> 52) & 4095], kPairs[(v >> 40) & 4095], kPairs[(v >> 28) & 4095],
                               kPairs[(v >> 16) & 4095]};
    std::memcpy(o, pairs, 8);
  }
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    uint16_t hi = kPairs[v >> 12], lo = kPairs[v & 4095];
    std::memcpy(o, &hi, 2);
    std::memcpy(o + 2, &lo, 2);
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

vorelin::Result<std::string> base64_decode(std::string_view text) {
  using vorelin::err;
  using vorelin::fill;
  size_t pad = 0;
  if (text.ends_with("=="))
    pad = 2;
  else if (text.ends_with("="))
    pad = 1;
  size_t body = text.size() - pad;
  // Four symbols to three bytes at a time; `bad` turns negative once any
  // symbol is not of the alphabet, and the first such is named afterwards.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(body / 4 * 3 + 3, '\0');
  char* o = out.data();
  int bad = 0;
  size_t i = 0;
  for (; i + 4 <= body; i += 4, o += 3) {
    const int a = kValues[s[i]], b = kValues[s[i + 1]], c = kValues[s[i + 2]], d = kValues[s[i + 3]];
    bad |= a | b | c | d;
    const uint32_t v = uint32_t(a & 63) << 18 | uint32_t(b & 63) << 12 | uint32_t(c & 63) << 6 | uint32_t(d & 63);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < body; ++i) {
    const int x = kValues[s[i]];
    bad |= x;
    acc = (acc << 6) | uint32_t(x & 63);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bad < 0) {
    for (size_t k = 0; k < body; ++k)
      if (kValues[s[k]] < 0) return err(fill("invalid symbol {} at offset {}", symbol_text(text[k]), k));
  }
  if (text.size() % 4 != 0) return err(fill("invalid length {}", text.size()));
  // What is left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return err(fill("invalid last symbol {} at offset {}", symbol_text(text[body - 1]), body - 1));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace vorelin
