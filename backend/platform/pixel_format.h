// Pixel layouts of screen images and their conversion to BGRA bytes (blue
// first, alpha 255). Plain functions, free of any display library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace platform {

// How the pixels of an image are packed: bits a pixel (16, 24 or 32), the
// channel masks of the pixel value and its byte order.
struct PixelLayout {
  uint32_t bits_per_pixel = 32;
  uint32_t red_mask = 0xff0000;
  uint32_t green_mask = 0x00ff00;
  uint32_t blue_mask = 0x0000ff;
  bool msb_first = false;  // big-endian pixel values
  bool operator==(const PixelLayout&) const = default;
};

// Pixel bytes of a frame. `resize` leaves new bytes uninitialised, since a
// frame's buffer is written whole right after (a full-screen frame is 8 MB).
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PixelBytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// Whether convert_to_bgra can read the layout: 16, 24 or 32 bits a pixel and
// three non-empty contiguous channel masks.
bool layout_supported(const PixelLayout& layout);

// Converts `count` pixels starting at `src` into BGRA at `dst`. Channels wider
// than 8 bits keep their top 8 bits; narrower ones are scaled to 0..255.
void convert_to_bgra(const uint8_t* src, const PixelLayout& layout, size_t count, uint8_t* dst);

}  // namespace platform
