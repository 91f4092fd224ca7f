#include "capture/frame_codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base64.h"

#include "common/text.h"

namespace capture {

bool is_black_frame(const uint8_t* pixels, size_t length) {
  const size_t count = length / 4;
  if (count == 0) return false;
  const size_t step = std::max<size_t>(1, length / 80000);
  uint64_t sum = 0, sumsq = 0, n = 0;
  for (size_t i = 0; i < count; i += step) {
    uint64_t y = luma(pixels + i * 4);
    sum += y;
    sumsq += y * y;
    ++n;
  }
  double mean = double(sum) / double(n);
  double variance = double(sumsq) / double(n) - mean * mean;
  return mean < 8.0 && variance < 4.0;
}

std::string average_hash(const uint8_t* pixels, size_t length, uint32_t w, uint32_t h) {
  const uint64_t W = std::max<uint32_t>(w, 1), H = std::max<uint32_t>(h, 1);
  uint32_t cells[16][16];
  uint64_t total = 0;
  for (uint64_t r = 0; r < 16; ++r) {
    const uint64_t y0 = r * H / 16;
    const uint64_t y1 = std::min(H, std::max(y0 + 1, (r + 1) * H / 16));
    const uint64_t ys = std::max<uint64_t>(1, (y1 - y0) / 8);
    for (uint64_t c = 0; c < 16; ++c) {
      const uint64_t x0 = c * W / 16;
      const uint64_t x1 = std::min(W, std::max(x0 + 1, (c + 1) * W / 16));
      const uint64_t xs = std::max<uint64_t>(1, (x1 - x0) / 8);
      uint64_t sum = 0, n = 0;
      for (uint64_t y = y0; y < y1; y += ys) {
        for (uint64_t x = x0; x < x1; x += xs) {
          const uint64_t off = (y * W + x) * 4;
          if (off + 3 >= length) continue;
          sum += luma(pixels + off);
          ++n;
        }
      }
      cells[r][c] = n ? uint32_t(sum / n) : 0;
      total += cells[r][c];
    }
  }
  const uint64_t threshold = total / 256;
  std::string out;
  out.reserve(64);
  for (int r = 0; r < 16; ++r) {
    unsigned mask = 0;
    for (int c = 0; c < 16; ++c)
      if (cells[r][c] >= threshold) mask |= 1u << c;
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", mask);
    out += hex;
  }
  return out;
}

namespace {

struct PngSink {
  std::string bytes;
  char message[200] = {0};
};

void png_sink_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
}
void png_sink_flush(png_structp) {}

void png_fail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

// Writes the PNG into sink->bytes; false with sink->message on failure.
// Kept free of objects with destructors between setjmp and the writes.
bool write_png(PngSink* sink, png_bytep* rows, uint32_t w, uint32_t h, bool bgr, size_t raw_bytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_fail, png_warn);
  if (!png) {
    std::snprintf(sink->message, sizeof sink->message, "png_create_write_struct");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->message, sizeof sink->message, "png_create_info_struct");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, Z_BEST_SPEED);
  // One buffer big enough for the whole stream, so the image data goes out
  // as a single IDAT chunk.
  size_t bound = raw_bytes + (raw_bytes >> 12) + (raw_bytes >> 14) + (raw_bytes >> 25) + 1024;
  png_set_compression_buffer_size(png, static_cast<png_size_t>(bound));
  png_write_info(png, info);
  if (bgr) png_set_bgr(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

vorelin::Result<std::string> encode(const uint8_t* pixels, size_t length, uint32_t w, uint32_t h, bool bgr) {
  if (w == 0 || h == 0) return vorelin::err("PNG 头写入失败: 图像尺寸为 0");
  if (w > 0x7fffffffu || h > 0x7fffffffu || length / 4 / w != h || length % (size_t(w) * 4) != 0)
    return vorelin::err(vorelin::fill("PNG 数据写入失败: 数据长度 {} 与 {}x{} 不符", length, w, h));
  std::vector<png_bytep> rows(h);
  for (uint32_t r = 0; r < h; ++r) rows[r] = const_cast<png_bytep>(pixels + size_t(r) * w * 4);
  PngSink sink;
  sink.bytes.reserve(length / 4 + 1024);
  size_t raw = size_t(h) * (size_t(w) * 4 + 1);
  if (!write_png(&sink, rows.data(), w, h, bgr, raw))
    return vorelin::err(vorelin::fill("PNG 数据写入失败: {}", sink.message));
  return vorelin::base64_encode(sink.bytes);
}

}  // namespace

vorelin::Result<std::string> encode_png_base64(const uint8_t* rgba, size_t length, uint32_t w, uint32_t h) {
  return encode(rgba, length, w, h, false);
}

vorelin::Result<std::string> encode_png_base64_bgra(const uint8_t* bgra, size_t length, uint32_t w, uint32_t h) {
  return encode(bgra, length, w, h, true);
}

}  // namespace capture
