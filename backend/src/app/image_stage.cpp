/*
 * Decodes a PNG, JPEG or WebP picture to 8-bit RGBA, shrinks it, and stores the original bytes
 * together with a WebP thumbnail. decode_image_rgba picks the decoder by the leading bytes; each
 * decoder checks the dimensions before it allocates pixels and hands pictures it will not treat,
 * such as those with a colour profile, back through left_to_page. libpng and libjpeg report errors
 * by a jump, so those decoders keep their working state on the heap and leave through one setjmp
 * branch. zq_stage_image finishes all checking, decoding and encoding before its first write, so a
 * refused picture writes neither target.
 */
#include "app/image_stage.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>

#include "app/webp.h"
#include "common/text.h"
#include "store/file_commands.h"

namespace app {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::Result;

namespace {

// The decoder's refusal: the page decodes such a picture itself.
vorelin::Error left_to_page(std::string_view why) { return err(fill("图片交给页面解码: {}", why)); }

// The 64-bit parameters keep the product of two 32-bit sides from wrapping. Rejecting zero here is
// also what lets zq_stage_image use the thumbnail size without testing it.
bool size_allowed(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxStagePixels;
}

// ---------------------------------------------------------------- PNG

struct PngInput {
  // Serves as both the read source and the error sink of libpng. `at` never passes bytes.size(),
  // so the subtraction in png_read_bytes cannot wrap.
  std::string_view bytes;
  size_t at = 0;
  std::string error;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return, so a short file never reaches the copy.
  if (n > in->bytes.size() - in->at) png_error(png, "文件不完整");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// libpng requires that this function not return. The text is copied into the state first, because
// the jump itself carries only a number.
void png_on_error(png_structp png, png_const_charp message) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = message ? message : "";
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// What outlives a jump back to setjmp lives on the heap behind one pointer
// that is not changed after the jump point.
struct PngState {
  PngInput input;
  png_structp png = nullptr;
  png_infop info = nullptr;
  RgbaImage image;
  std::vector<png_bytep> rows;
  std::string refusal;  // set when the picture is left to the page
  // Runs on every way out, including after a jump. `info` is passed only once it exists, as
  // creation may have stopped after `png`.
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Whether an iCCP chunk comes before the image data, whatever libpng would
// make of the profile in it.
bool png_has_profile(std::string_view bytes) {
  // Chunks start after the 8-byte signature, each with 4 bytes of length, 4 of type, the data and
  // 4 of checksum, hence length + 12. IHDR with 13 data bytes at 8 puts the next chunk at 33. The
  // length is widened before the addition, and one that points past the end just stops the loop.
  for (size_t at = 8; at + 8 <= bytes.size();) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    const uint32_t length = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    std::string_view type = bytes.substr(at + 4, 4);
    if (type == "iCCP") return true;
    if (type == "IDAT") return false;
    at += size_t{length} + 12;
  }
  return false;
}

Result<RgbaImage> decode_png(std::string_view bytes) {
  // The web view converts an embedded profile; pictures with one stay with it.
  if (png_has_profile(bytes)) return left_to_page("带色彩配置");
  auto s = std::make_unique<PngState>();
  s->input.bytes = bytes;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->input, png_on_error, png_on_warning);
  if (!s->png) return err("PNG 解码失败");
  s->info = png_create_info_struct(s->png);
  if (!s->info) return err("PNG 解码失败");
  // Both a library error and a deliberate refusal arrive here; a non-empty `refusal` tells them
  // apart.
  if (setjmp(png_jmpbuf(s->png))) {
    if (!s->refusal.empty()) return left_to_page(s->refusal);
    return err(fill("PNG 解码失败: {}", s->input.error));
  }
  png_structp png = s->png;
  png_infop info = s->info;
  png_set_read_fn(png, &s->input, png_read_bytes);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  // The header alone has been read at this point, so an oversized picture is turned away before
  // any pixel memory is reserved.
  if (!size_allowed(width, height)) {
    s->refusal = fill("图片尺寸 {}×{} 超出范围", width, height);
    png_longjmp(png, 1);
  }
  // The transforms the web view's PNG decoder asks for, gamma included.
  if (color == PNG_COLOR_TYPE_PALETTE || (color == PNG_COLOR_TYPE_GRAY && depth < 8)) png_set_expand(png);
  // Transparency given as a tRNS chunk becomes a real alpha channel. With the 16-bit stripping,
  // the grey to RGB step and the filler below, every accepted picture comes out as four bytes a
  // pixel.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_expand(png);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  constexpr double kMaxGamma = 21474.83, kDisplayGamma = 2.2, kInverseGamma = 0.45455;
  double gamma = 0;
  // An unusable gamma is replaced in `info` as well as in the variable. The default pair
  // multiplies to 2.2 × 0.45455 ≈ 1, which leaves samples practically unchanged; a file gamma of
  // 1.0 is brightened.
  if (png_get_gAMA(png, info, &gamma)) {
    if (gamma <= 0.0 || gamma > kMaxGamma) {
      gamma = kInverseGamma;
      png_set_gAMA(png, info, gamma);
    }
    png_set_gamma(png, kDisplayGamma, gamma);
  } else {
    png_set_gamma(png, kDisplayGamma, kInverseGamma);
  }
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);  // only where no alpha channel comes out
  if (interlace == PNG_INTERLACE_ADAM7) png_set_interlace_handling(png);
  // Must follow all the transforms: only now does the row size describe the output instead of the
  // file. The test below it keeps libpng from writing past rows laid out as width × 4.
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "不支持的像素格式");
  s->image.width = width;
  s->image.height = height;
  s->image.pixels.resize(size_t{width} * height * 4);
  s->rows.resize(height);
  // The row pointers lead into `pixels`, so that vector must not be resized again before the read
  // is done.
  for (size_t y = 0; y < height; ++y) s->rows[y] = s->image.pixels.data() + y * width * 4;
  png_read_image(png, s->rows.data());
  // Chunks after the image data are not read, so damage there does not fail the decoding.
  return std::move(s->image);
}

// ---------------------------------------------------------------- JPEG

// The orientation tag of an EXIF block ("Exif\0\0" and a TIFF header); 1
// when it has none or cannot be read.
int exif_orientation(std::string_view exif) {
  // 14 bytes are the 6-byte prefix and the 8-byte TIFF header, enough for the reads up to the
  // directory offset. Offsets inside count from the TIFF header, not from the prefix.
  if (exif.size() < 14 || exif.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  std::string_view tiff = exif.substr(6);
  bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM") return 1;
  // Neither reader checks bounds; every call needs its range tested beforehand.
  auto u16 = [&](size_t at) -> uint32_t {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(tiff[at + i])); };
    return little ? b(0) | b(1) << 8 : b(0) << 8 | b(1);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  uint32_t ifd = u32(4);
  // Written as a subtraction so that a huge offset cannot wrap around and pass.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = ifd + 2 + size_t{i} * 12;
    if (entry + 12 > tiff.size()) return 1;
    // A 16-bit value sits in the first two of the four value bytes in either byte order.
    // Big-endian 01 12 00 03 00 00 00 01 00 06 00 00 gives 6.
    if (u16(entry) == 0x0112) return static_cast<int>(u16(entry + 8));
  }
  return 1;
}

struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  // Set once creation has returned, so an error raised during creation does not lead to destroying
  // a half-made decompressor.
  bool created = false;
  std::string error;
  std::string refusal;
  RgbaImage image;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// libjpeg's error exit must not return. The message is formatted before the jump, while its
// parameters are still in the error manager.
void jpeg_on_error(j_common_ptr info) {
  auto* s = static_cast<JpegState*>(info->client_data);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  s->error = text;
  std::longjmp(s->jump, 1);
}

// libjpeg reports damaged or short data as a warning and carries on, so such a file still yields a
// picture, whereas a short PNG fails.
void jpeg_on_message(j_common_ptr, int) {}

Result<RgbaImage> decode_jpeg(std::string_view bytes) {
  auto s = std::make_unique<JpegState>();
  s->info.err = jpeg_std_error(&s->errors);
  s->errors.error_exit = jpeg_on_error;
  s->errors.emit_message = jpeg_on_message;
  // The error manager and this pointer are set before creation because creation itself can raise
  // an error; libjpeg keeps both when it clears the structure.
  s->info.client_data = s.get();
  if (setjmp(s->jump)) {
    if (!s->refusal.empty()) return left_to_page(s->refusal);
    return err(fill("JPEG 解码失败: {}", s->error));
  }
  jpeg_create_decompress(&s->info);
  s->created = true;
  jpeg_mem_src(&s->info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Has to be asked for before the header is read, or marker_list stays empty. APP1 carries EXIF
  // and APP2 the colour profile; 0xffff keeps each marker whole.
  jpeg_save_markers(&s->info, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&s->info, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&s->info, TRUE);
  // Each test overwrites the reason, so with several the last one is reported; any of them sends
  // the picture to the page.
  for (jpeg_saved_marker_ptr m = s->info.marker_list; m; m = m->next) {
    std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    if (m->marker == JPEG_APP0 + 2 && data.starts_with(std::string_view("ICC_PROFILE\0", 12))) s->refusal = "带色彩配置";
    if (m->marker == JPEG_APP0 + 1 && exif_orientation(data) != 1) s->refusal = "带 EXIF 方向";
  }
  if (s->info.jpeg_color_space == JCS_CMYK || s->info.jpeg_color_space == JCS_YCCK) s->refusal = "CMYK 图片";
  if (!size_allowed(s->info.image_width, s->info.image_height))
    s->refusal = fill("图片尺寸 {}×{} 超出范围", s->info.image_width, s->info.image_height);
  if (!s->refusal.empty()) std::longjmp(s->jump, 1);
  // Belongs between reading the header, which sets a default colour space, and starting
  // decompression. The fourth byte comes out as 255.
  s->info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&s->info);
  const uint32_t width = s->info.output_width, height = s->info.output_height;
  s->image.width = width;
  s->image.height = height;
  s->image.pixels.resize(size_t{width} * height * 4);
  // libjpeg advances output_scanline itself, so the row pointer is worked out anew from it on each
  // turn.
  while (s->info.output_scanline < height) {
    JSAMPROW row = s->image.pixels.data() + size_t{s->info.output_scanline} * width * 4;
    jpeg_read_scanlines(&s->info, &row, 1);
  }
  jpeg_finish_decompress(&s->info);
  return std::move(s->image);
}

// ---------------------------------------------------------------- WebP

Result<RgbaImage> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  // Reads only the headers, which gives the dimensions and the animation flag before any pixel is
  // decoded.
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return err("WebP 解码失败");
  if (features.has_animation) return left_to_page("动图");
  // The extended header's flags: an ICC profile (0x20) or EXIF data (0x08).
  if (bytes.size() > 20 && bytes.substr(12, 4) == "VP8X" && (data[20] & (0x20 | 0x08))) return left_to_page("带色彩配置或 EXIF");
  if (!size_allowed(features.width, features.height))
    return left_to_page(fill("图片尺寸 {}×{} 超出范围", features.width, features.height));
  RgbaImage image;
  image.width = static_cast<uint32_t>(features.width);
  image.height = static_cast<uint32_t>(features.height);
  image.pixels.resize(size_t{image.width} * image.height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(image.width * 4)))
    return err("WebP 解码失败");
  return image;
}

// ---------------------------------------------------------------- shrinking

// Fixed-point weights of one axis: target i takes `count[i]` source samples
// from `first[i]` on, weighted `weight[offset[i] + k]` (summing to kOne).
constexpr uint32_t kWeightBits = 14;
constexpr uint32_t kOne = 1u << kWeightBits;

// All targets share one flat `weight` array, which is why each needs an offset as well as a count.
struct AxisTaps {
  std::vector<uint32_t> first, count, offset;
  std::vector<uint16_t> weight;
};

// Needs 1 <= to <= from. From 5 to 2 the scale is 2.5: target 0 covers samples 0, 1 and half of 2,
// with weights 6554, 6554 and 3277. They sum to 16385, so the first largest drops to 6553.
AxisTaps box_taps(uint32_t from, uint32_t to) {
  AxisTaps t;
  const double scale = static_cast<double>(from) / to;
  for (uint32_t i = 0; i < to; ++i) {
    const double start = i * scale, end = std::min<double>(from, (i + 1) * scale);
    const uint32_t j0 = static_cast<uint32_t>(start);
    // Keeps at least one sample per target and stops rounding from reaching past the last one.
    const uint32_t j1 = std::clamp<uint32_t>(static_cast<uint32_t>(std::ceil(end)), j0 + 1, from);
    t.first.push_back(j0);
    t.offset.push_back(static_cast<uint32_t>(t.weight.size()));
    uint32_t sum = 0;
    size_t largest = t.weight.size();
    for (uint32_t j = j0; j < j1; ++j) {
      const double cover = std::min<double>(end, j + 1) - std::max<double>(start, j);
      const auto w = static_cast<uint16_t>(std::lround(std::max(0.0, cover) / (end - start) * kOne));
      t.weight.push_back(w);
      sum += w;
      if (w > t.weight[largest]) largest = t.weight.size() - 1;
    }
    // When the sum is above kOne the unsigned difference wraps, but adding it still gives the
    // right 16-bit result. The exact sum keeps flat colours unchanged.
    t.weight[largest] = static_cast<uint16_t>(t.weight[largest] + kOne - sum);  // the rounding left over
    t.count.push_back(static_cast<uint32_t>(t.weight.size()) - t.offset.back());
  }
  return t;
}

bool has_translucency(const RgbaImage& img) {
  for (size_t i = 3; i < img.pixels.size(); i += 4)
    if (img.pixels[i] != 255) return true;
  return false;
}

}  // namespace

Result<RgbaImage> decode_image_rgba(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (bytes.starts_with("\xff\xd8\xff")) return decode_jpeg(bytes);
  // Bytes 4 to 7 hold the RIFF size and are not compared.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return decode_webp(bytes);
  return left_to_page("格式不在后端解码之列");
}

std::optional<ImageSize> stage_thumb_size(uint32_t width, uint32_t height, uint32_t max_side) {
  if (width == 0 || height == 0) return std::nullopt;
  // Capped at 1, so small pictures are not enlarged. 4000 × 3000 with a limit of 512 gives 0.128
  // and 512 × 384; 10000 × 10 with 100 would round the short side to 0, which `side` raises to 1.
  const double scale = std::min(1.0, static_cast<double>(max_side) / std::max(width, height));
  // Math.round: halves go up.
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(v * scale + 0.5))); };
  return ImageSize{side(width), side(height)};
}

RgbaImage shrink_rgba(const RgbaImage& src, uint32_t width, uint32_t height) {
  // Enforces what box_taps needs: targets no larger than the source and at least 1.
  width = std::clamp<uint32_t>(width, 1, src.width);
  height = std::clamp<uint32_t>(height, 1, src.height);
  if (width == src.width && height == src.height) return src;
  const bool translucent = has_translucency(src);
  const uint8_t* in = src.pixels.data();
  std::vector<uint8_t> premultiplied;
  // Colours are weighted by alpha before averaging, otherwise the hidden colour of transparent
  // pixels would bleed into the edges. 200 at alpha 128 becomes (25600 + 127) / 255 = 100. Opaque
  // pictures skip this and the step back.
  if (translucent) {
    premultiplied = src.pixels;
    for (size_t i = 0; i < premultiplied.size(); i += 4) {
      const uint32_t a = premultiplied[i + 3];
      for (size_t c = 0; c < 3; ++c) premultiplied[i + c] = static_cast<uint8_t>((premultiplied[i + c] * a + 127) / 255);
    }
    in = premultiplied.data();
  }
  // Across: source rows to `width` samples, kept with 8 bits of fraction.
  const AxisTaps across = box_taps(src.width, width);
  std::vector<uint16_t> mid(size_t{width} * src.height * 4);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = in + size_t{y} * src.width * 4;
    uint16_t* out = mid.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t acc[4] = {0, 0, 0, 0};
      const uint8_t* p = row + size_t{across.first[x]} * 4;
      const uint16_t* w = across.weight.data() + across.offset[x];
      for (uint32_t k = 0; k < across.count[x]; ++k, p += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      // Weights have 14 bits and 8 are kept, hence the shift by 6 with half a unit added. The
      // largest value, 255 × 16384 / 64 = 65280, fits 16 bits.
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = static_cast<uint16_t>((acc[c] + (1u << 5)) >> 6);
    }
  }
  // Down: those rows to `height` rows.
  const AxisTaps down = box_taps(src.height, height);
  RgbaImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(size_t{width} * height * 4);
  const size_t span = size_t{width} * 4;
  std::vector<uint32_t> acc(span);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      const uint32_t w = down.weight[down.offset[y] + k];
      const uint16_t* row = mid.data() + (size_t{down.first[y]} + k) * span;
      for (size_t i = 0; i < span; ++i) acc[i] += w * row[i];
    }
    uint8_t* out = dst.pixels.data() + y * span;
    // Drops the 14 weight bits and the 8 fraction bits together. The largest sum, 65280 × 16384,
    // is about 1.07 thousand million and fits 32 bits.
    for (size_t i = 0; i < span; ++i) out[i] = static_cast<uint8_t>((acc[i] + (1u << 21)) >> 22);
  }
  if (translucent) {
    for (size_t i = 0; i < dst.pixels.size(); i += 4) {
      // Undoes the weighting: 100 at alpha 128 gives (25500 + 64) / 128 = 199, near the 200 it
      // began as. Alpha 0 holds no colour and must not be divided by.
      const uint32_t a = dst.pixels[i + 3];
      for (size_t c = 0; c < 3; ++c)
        dst.pixels[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (dst.pixels[i + c] * 255 + a / 2) / a));
    }
  }
  return dst;
}

Result<Json> zq_stage_image(const std::string& from, const std::string& original, const std::string& thumb,
                            uint32_t max_side, const std::optional<double>& quality) {
  if (max_side == 0) return err("maxSide 必须大于 0");
  // Both targets are checked before the source is read, so a bad path costs no decoding.
  for (const std::string* target : {&original, &thumb})
    if (auto ok = store::check_image_target(*target); !ok) return ok.take_error();
  auto bytes = store::read_image_bytes(from);
  if (!bytes) return bytes.take_error();
  auto image = decode_image_rgba(*bytes);
  if (!image) return image.take_error();
  const ImageSize size = *stage_thumb_size(image->width, image->height, max_side);
  RgbaImage small = shrink_rgba(*image, size.width, size.height);
  auto webp = encode_webp_rgba(small.pixels.data(), small.width, small.height, small.width * 4,
                               webp_quality_percent(quality));
  if (!webp) return webp.take_error();
  // The bytes go out as they were read, not encoded again. If the thumbnail write then fails, the
  // original is already stored.
  if (auto ok = store::write_image_bytes(original, *bytes); !ok) return ok.take_error();
  if (auto ok = store::write_image_bytes(thumb, *webp); !ok) return ok.take_error();
  Json answer = Json::object();
  // The answer gives the size of the original, not of the thumbnail.
  answer["width"] = image->width;
  answer["height"] = image->height;
  return answer;
}

}  // namespace app
