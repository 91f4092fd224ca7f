/*
 * Turns packed screen pixels into BGRA bytes. The usual 32-bit layout is copied with only its
 * fourth byte changed; for other layouts each pixel is assembled into an integer, from which the
 * channels are cut by mask and brought to 8 bits. The conversion does not check the layout itself,
 * so layout_supported must hold beforehand.
 */
#include "platform/pixel_format.h"

#include <bit>
#include <cstring>

namespace platform {

namespace {

struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;
};

Channel channel_of(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (!mask) return c;
  c.shift = std::countr_zero(mask);
  c.width = std::popcount(mask);
  return c;
}

bool contiguous(uint32_t mask) {
  if (!mask) return false;
  // With the low zeros shifted out, a solid run of ones shares no bit with its successor: 0b0111 &
  // 0b1000 is 0, while 0b1101 & 0b1110 is not.
  uint32_t m = mask >> std::countr_zero(mask);
  return (m & (m + 1)) == 0;
}

inline uint8_t to8(uint32_t value, const Channel& c) {
  uint32_t v = (value & c.mask) >> c.shift;
  if (c.width >= 8) return static_cast<uint8_t>(v >> (c.width - 8));
  uint32_t max = (1u << c.width) - 1;
  // Adding max / 2 rounds to the nearest value: a 5-bit 16 gives (4080 + 15) / 31 = 132. The mask
  // must not be empty, or max would be 0.
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

inline uint32_t load(const uint8_t* p, uint32_t bytes, bool msb) {
  uint32_t v = 0;
  if (msb) {
    for (uint32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (uint32_t i = bytes; i > 0; --i) v = (v << 8) | p[i - 1];
  }
  return v;
}

}  // namespace

bool layout_supported(const PixelLayout& l) {
  if (l.bits_per_pixel != 16 && l.bits_per_pixel != 24 && l.bits_per_pixel != 32) return false;
  return contiguous(l.red_mask) && contiguous(l.green_mask) && contiguous(l.blue_mask);
}

void convert_to_bgra(const uint8_t* src, const PixelLayout& l, size_t count, uint8_t* dst) {
  // The common case: 32-bit little-endian pixels already in B, G, R, X order.
  if (l.bits_per_pixel == 32 && !l.msb_first && l.red_mask == 0xff0000 && l.green_mask == 0xff00 &&
      l.blue_mask == 0xff) {
    if constexpr (std::endian::native == std::endian::little) {
      // One pass: copy the pixels two at a time with their top bytes (alpha) set.
      size_t i = 0;
      for (; i + 2 <= count; i += 2) {
        uint64_t v;
        std::memcpy(&v, src + i * 4, 8);
        // Sets the fourth byte of both pixels. The pair is loaded whole before it is stored, so
        // dst may equal src.
        v |= 0xff000000ff000000ull;
        std::memcpy(dst + i * 4, &v, 8);
      }
      for (; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, src + i * 4, 4);
        v |= 0xff000000u;
        std::memcpy(dst + i * 4, &v, 4);
      }
    } else {
      if (dst != src) std::memcpy(dst, src, count * 4);
      for (size_t i = 0; i < count; ++i) dst[i * 4 + 3] = 255;
    }
    return;
  }
  const uint32_t bytes = l.bits_per_pixel / 8;
  const Channel r = channel_of(l.red_mask), g = channel_of(l.green_mask), b = channel_of(l.blue_mask);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = load(src + i * bytes, bytes, l.msb_first);
    dst[i * 4 + 0] = to8(v, b);
    dst[i * 4 + 1] = to8(v, g);
    dst[i * 4 + 2] = to8(v, r);
    dst[i * 4 + 3] = 255;
  }
}

}  // namespace platform
