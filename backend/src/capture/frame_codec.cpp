/*
 * Judges captured pixels and turns them into PNG files. The black test and the hash sample luma
 * from a BGRA buffer and keep nothing between calls. PNGs are made along two paths: RGBA input
 * goes through libpng, whose callbacks collect the file in a `PngSink`, while BGRA frames are laid
 * out as rows and assembled chunk by chunk around a single libdeflate call. Both paths refuse a
 * buffer whose length does not match its dimensions before reading a pixel.
 */
#include "capture/frame_codec.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "platform/pixel_format.h"

namespace capture {

bool is_black_frame(const uint8_t* pixels, size_t length) {
  const size_t count = length / 4;
  if (count == 0) return false;
  // A step in pixels, though computed from bytes: a 1920 x 1080 frame has 8,294,400 bytes, so
  // every 103rd of its 2,073,600 pixels is read.
  const size_t step = std::max<size_t>(1, length / 80000);
  uint64_t sum = 0, sumsq = 0, n = 0;
  for (size_t i = 0; i < count; i += step) {
    uint64_t y = luma(pixels + i * 4);
    sum += y;
    sumsq += y * y;
    ++n;
  }
  double mean = double(sum) / double(n);
  // Mean of the squares less the square of the mean. It catches small bright spots on black: with
  // 1% of samples at 255 and the rest at 0 the mean is only 2.55, but the variance is about 644,
  // so the frame is not black.
  double variance = double(sumsq) / double(n) - mean * mean;
  return mean < 8.0 && variance < 4.0;
}

std::string average_hash(const uint8_t* pixels, size_t length, uint32_t w, uint32_t h) {
  const uint64_t W = std::max<uint32_t>(w, 1), H = std::max<uint32_t>(h, 1);
  uint32_t cells[16][16];
  uint64_t total = 0;
  for (uint64_t r = 0; r < 16; ++r) {
    const uint64_t y0 = r * H / 16;
    // At least one row per cell, so a frame under 16 rows high shares rows between cells. With
    // 1080 rows, cell row 1 covers rows 67 to 134 and reads every 8th.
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
      // A cell with no sample inside the buffer counts as 0 and still weighs in the mean.
      cells[r][c] = n ? uint32_t(sum / n) : 0;
      total += cells[r][c];
    }
  }
  // Rounded down and compared with >=, so a uniform frame sets every bit: 256 cells of 40 give a
  // threshold of 40 and a hash of 64 "f"s.
  const uint64_t threshold = total / 256;
  std::string out;
  out.reserve(64);
  for (int r = 0; r < 16; ++r) {
    unsigned mask = 0;
    // The leftmost column is the lowest bit: a row with only column 0 set prints as "0001".
    for (int c = 0; c < 16; ++c)
      if (cells[r][c] >= threshold) mask |= 1u << c;
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", mask);
    out += hex;
  }
  return out;
}

namespace {

// Handed to libpng as both its I/O and its error pointer. The fixed message array lets `png_fail`
// store its text without an allocation that the long jump would skip freeing.
struct PngSink {
  std::string bytes;
  char message[200] = {0};
};

void png_sink_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
}
// Nothing to flush in memory, yet it must be passed: given a null flush callback, libpng uses its
// default, which treats the I/O pointer as a FILE*.
void png_sink_flush(png_structp) {}

// libpng requires its error handler not to return; the jump lands at the setjmp in `write_png`.
void png_fail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

// Writes the PNG into sink->bytes; false with sink->message on failure.
// Kept free of objects with destructors between setjmp and the writes.
bool write_png(PngSink* sink, png_bytep* rows, uint32_t w, uint32_t h, size_t raw_bytes) {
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
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

vorelin::Result<std::string> encode(const uint8_t* pixels, size_t length, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return vorelin::err("PNG 头写入失败: 图像尺寸为 0");
  // Dividing the length avoids overflow in w * h * 4, and the remainder test catches stray bytes:
  // for 2 x 2, 20 bytes also divide down to 2 rows, but 20 % 8 leaves 4.
  if (w > 0x7fffffffu || h > 0x7fffffffu || length / 4 / w != h || length % (size_t(w) * 4) != 0)
    return vorelin::err(vorelin::fill("PNG 数据写入失败: 数据长度 {} 与 {}x{} 不符", length, w, h));
  std::vector<png_bytep> rows(h);
  for (uint32_t r = 0; r < h; ++r) rows[r] = const_cast<png_bytep>(pixels + size_t(r) * w * 4);
  PngSink sink;
  sink.bytes.reserve(length / 4 + 1024);
  size_t raw = size_t(h) * (size_t(w) * 4 + 1);
  if (!write_png(&sink, rows.data(), w, h, raw))
    return vorelin::err(vorelin::fill("PNG 数据写入失败: {}", sink.message));
  return vorelin::base64_encode(sink.bytes);
}

}  // namespace

vorelin::Result<std::string> encode_png_base64(const uint8_t* rgba, size_t length, uint32_t w, uint32_t h) {
  return encode(rgba, length, w, h);
}

bool looks_incompressible(const uint8_t* bytes, size_t length) {
  if (length == 0) return false;
  constexpr size_t kPieces = 8;
  const size_t piece = std::min(kCompressSample / kPieces, std::max<size_t>(1, length / kPieces));
  std::vector<uint8_t> sample;
  sample.reserve(piece * kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    // Clamped so that a piece ends within the buffer. For 1,000,000 bytes, pieces of 4096 start at
    // 0, 125,000 and so on to 875,000; below 8 bytes, all eight repeat the first byte.
    size_t at = std::min(length - std::min(length, piece), length / kPieces * i);
    sample.insert(sample.end(), bytes + at, bytes + std::min(length, at + piece));
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (!c) return true;
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, sample.size()));
  size_t n = libdeflate_deflate_compress(c, sample.data(), sample.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  // Integer form of "over 90%": for a full 32,768-byte sample, 29,492 compressed bytes or more
  // give true. A result of 0 means the output did not fit.
  return n == 0 || n * 10 > sample.size() * 9;
}

namespace {

void put_be32(std::string& out, size_t at, uint32_t v) {
  out[at] = char(v >> 24);
  out[at + 1] = char(v >> 16);
  out[at + 2] = char(v >> 8);
  out[at + 3] = char(v);
}

// Appends a chunk whose data the caller writes into the returned place.
// Finished by end_chunk with the data's size.
size_t begin_chunk(std::string& png, const char* type, size_t reserve) {
  size_t at = png.size();
  // Eight bytes for length and type. Callers keep the offset, not a pointer, because a resize may
  // move the string.
  png.resize(at + 8 + reserve);
  std::memcpy(png.data() + at + 4, type, 4);
  return at;
}
// Works only on the last chunk, since the resize cuts off whatever follows the data, including
// unused reserve. The CRC covers type and data but not the length field.
void end_chunk(std::string& png, size_t at, size_t data_size) {
  png.resize(at + 8 + data_size + 4);
  put_be32(png, at, uint32_t(data_size));
  uint32_t crc = libdeflate_crc32(0, png.data() + at + 4, 4 + data_size);
  put_be32(png, at + 8 + data_size, crc);
}

}  // namespace

vorelin::Result<std::string> encode_frame_png(const uint8_t* bgra, size_t length, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return vorelin::err("PNG 头写入失败: 图像尺寸为 0");
  if (w > 0x7fffffffu || h > 0x7fffffffu || length / 4 / w != h || length % (size_t(w) * 4) != 0)
    return vorelin::err(vorelin::fill("PNG 数据写入失败: 数据长度 {} 与 {}x{} 不符", length, w, h));
  // The rows as PNG holds them: a filter byte (none), then RGB, or RGBA when
  // some pixel turns out not to be opaque.
  platform::PixelBytes raw;
  auto fill_rows = [&](size_t channels) {
    const size_t row = 1 + size_t(w) * channels;
    raw.resize(row * h);
    uint8_t alpha = 255;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* s = bgra + size_t(y) * w * 4;
      uint8_t* d = raw.data() + size_t(y) * row;
      *d++ = 0;
      for (uint32_t x = 0; x < w; ++x, s += 4, d += channels) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        if (channels == 4) d[3] = s[3];
        // ANDed over all pixels, this stays 255 only if each alpha is 255.
        alpha &= s[3];
      }
    }
    return alpha == 255;
  };
  // Checked at the RGBA size before anything is allocated, as the fill alone reveals whether three
  // channels are enough.
  if (size_t(w) * h * 4 + h > 0x7fffffffu) return vorelin::err("PNG 数据写入失败: 图像过大");
  // The first pass writes RGB and tests alpha together; only a frame with a non-opaque pixel pays
  // for a second pass, which overwrites the rows.
  const size_t channels = fill_rows(3) ? 3 : 4;
  if (channels == 4) fill_rows(4);

  libdeflate_compressor* c = libdeflate_alloc_compressor(looks_incompressible(raw.data(), raw.size()) ? 0 : 1);
  if (!c) return vorelin::err("PNG 数据写入失败: 压缩器创建失败");
  const size_t bound = libdeflate_zlib_compress_bound(c, raw.size());
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Signature, IHDR (8 + 13 + 4), IDAT framing and data, then IEND, so the later resizes need no
  // reallocation.
  png.reserve(8 + 25 + 12 + bound + 12);
  size_t ihdr = begin_chunk(png, "IHDR", 13);
  put_be32(png, ihdr + 8, w);
  put_be32(png, ihdr + 12, h);
  png[ihdr + 16] = 8;                               // bit depth
  png[ihdr + 17] = char(channels == 3 ? 2 : 6);     // RGB or RGBA
  png[ihdr + 18] = png[ihdr + 19] = png[ihdr + 20] = 0;  // deflate, filters of method 0, no interlace
  end_chunk(png, ihdr, 13);
  size_t idat = begin_chunk(png, "IDAT", bound);
  // Compresses straight into the chunk's reserved space; `end_chunk` then trims it to the `n`
  // bytes used.
  size_t n = libdeflate_zlib_compress(c, raw.data(), raw.size(), png.data() + idat + 8, bound);
  libdeflate_free_compressor(c);
  if (n == 0) return vorelin::err("PNG 数据写入失败: 压缩失败");
  end_chunk(png, idat, n);
  end_chunk(png, begin_chunk(png, "IEND", 0), 0);
  return png;
}

vorelin::Result<std::string> encode_frame_png_base64(const uint8_t* bgra, size_t length, uint32_t w, uint32_t h) {
  auto png = encode_frame_png(bgra, length, w, h);
  if (!png) return png.take_error();
  return vorelin::base64_encode(*png);
}

}  // namespace capture
