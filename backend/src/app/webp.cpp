/*
 * Turns Base64 text holding a PNG or raw RGBA pixels into Base64 WebP. Both commands end in the
 * same RGBA encoder: the PNG one decodes the picture first, the raw one only checks that the byte
 * count fits the stated size. Sizes are checked before pixel memory is allocated or raw data is
 * decoded. A failure at any step comes back as an error text naming that step, and no state is
 * kept between calls.
 */
#include "app/webp.h"

#include <png.h>
#include <webp/encode.h>

#include <cmath>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

namespace app {

using vorelin::err;
using vorelin::fill;
using vorelin::Result;

Result<std::string> encode_webp_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t stride,
                                     float quality) {
  if (width == 0 || height == 0) return err("WebP 编码失败: 图片为空");
  // The limit also keeps the casts to int below in range.
  if (width > kMaxWebpSide || height > kMaxWebpSide) return err(fill("WebP 编码失败: 图片超过 {} 像素边长", kMaxWebpSide));
  uint8_t* out = nullptr;
  size_t size = WebPEncodeRGBA(rgba, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride),
                               quality, &out);
  // A size of 0 is how libwebp reports failure.
  if (size == 0 || !out) {
    WebPFree(out);
    return err("WebP 编码失败");
  }
  // The buffer belongs to libwebp and must go back through WebPFree, so the bytes are copied out
  // first.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

Result<std::string> png_to_webp(std::string_view png, float quality) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // This reads only the header, so the size is known before memory for the pixels is taken.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return err(fill("PNG 解码失败: {}", image.message));
  // The two limits are separate: 10000×5000 has allowed sides, but its 50,000,000 pixels exceed
  // the 40,000,000 allowed. The product is taken in 64 bits so that it cannot wrap.
  if (image.width == 0 || image.height == 0 || image.width > kMaxWebpSide || image.height > kMaxWebpSide ||
      static_cast<uint64_t>(image.width) * image.height > kMaxWebpPixels) {
    png_image_free(&image);
    return err(fill("PNG 解码失败: 图片尺寸 {}×{} 超出范围", image.width, image.height));
  }
  // The format must be set before PNG_IMAGE_SIZE, which depends on it; libpng then converts
  // whatever the file holds to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return err(fill("PNG 解码失败: {}", text));
  }
  return encode_webp_rgba(pixels.data(), image.width, image.height, image.width * 4, quality);
}

float webp_quality_percent(const std::optional<double>& quality) {
  // 0.5 becomes 50, while 80.0, NaN or no value at all gives the default 75.
  if (quality && std::isfinite(*quality) && *quality >= 0.0 && *quality <= 1.0) return static_cast<float>(*quality * 100.0);
  return kDefaultWebpQuality;
}

Result<std::string> zq_encode_webp(const std::string& data, const std::optional<double>& quality) {
  auto png = vorelin::base64_decode(data);
  if (!png) return err(fill("base64 解码失败: {}", png.error()));
  auto webp = png_to_webp(*png, webp_quality_percent(quality));
  if (!webp) return webp.take_error();
  return vorelin::base64_encode(*webp);
}

Result<std::string> zq_encode_webp_rgba(const std::string& data, uint32_t width, uint32_t height,
                                        const std::optional<double>& quality) {
  if (static_cast<uint64_t>(width) * height > kMaxWebpPixels)
    return err(fill("WebP 编码失败: 图片尺寸 {}×{} 超出范围", width, height));
  auto pixels = vorelin::base64_decode(data);
  if (!pixels) return err(fill("base64 解码失败: {}", pixels.error()));
  // The encoder reads height rows of width * 4 bytes without knowing the buffer's length, so the
  // count must match exactly here.
  if (pixels->size() != static_cast<uint64_t>(width) * height * 4)
    return err(fill("WebP 编码失败: {} 字节不是 {}×{} 的 RGBA 像素", pixels->size(), width, height));
  auto webp = encode_webp_rgba(reinterpret_cast<const uint8_t*>(pixels->data()), width, height, width * 4,
                               webp_quality_percent(quality));
  if (!webp) return webp.take_error();
  return vorelin::base64_encode(*webp);
}

}  // namespace app
