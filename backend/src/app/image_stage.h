// Dropped and captured pictures made ready for an image node in the back end:
// the file is read, decoded, scaled to the compression level's size and
// encoded as WebP here, so that a photo of megabytes never crosses the page
// bridge. The page keeps its own way (the web view's decoder and a canvas)
// for what this decoder leaves to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace app {

// Pictures with more pixels are left to the page.
inline constexpr uint64_t kMaxStagePixels = 64'000'000;

// 8-bit RGBA pixels, rows of width × 4 bytes, alpha not premultiplied.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A PNG, a JPEG or a still WebP, recognised by its first bytes. Refused, so
// that the page's decoder handles them as before: other formats, pictures
// with an embedded colour profile (the web view converts those), a JPEG
// turned by its EXIF orientation or stored as CMYK, an animated WebP or one
// with EXIF data, damaged files and pictures over kMaxStagePixels.
vorelin::Result<RgbaImage> decode_image_rgba(std::string_view bytes);

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The compressed copy's size: the longer side at most `max_side`, never
// enlarged, each side rounded and at least 1; none for an empty picture.
// The page's imageThumbSize counts the same way.
std::optional<ImageSize> stage_thumb_size(uint32_t width, uint32_t height, uint32_t max_side);

// The picture reduced to width × height (each at most the source's): every
// target pixel is the mean of the source area it covers, weighted by alpha.
RgbaImage shrink_rgba(const RgbaImage& src, uint32_t width, uint32_t height);

// Command: the picture at `from` (read as zq_read_image reads) written
// unchanged to `original` and as a WebP of stage_thumb_size(…, maxSide) at
// `quality` (0..1, as zq_encode_webp_rgba counts it) to `thumb`, both as
// zq_write_image writes. Answers {width, height} of the picture. Nothing is
// written unless the WebP is ready; a picture the decoder refuses answers
// its reason, and the page stages it itself.
vorelin::Result<vorelin::Json> zq_stage_image(const std::string& from, const std::string& original,
                                              const std::string& thumb, uint32_t max_side,
                                              const std::optional<double>& quality);

}  // namespace app
