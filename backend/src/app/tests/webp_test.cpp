// PNG in, WebP out: the picture keeps its size, the quality is the web
// platform's 0..1, and bad input is refused with its reason.
#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>

#include <vector>

#include "app/webp.h"
#include "common/base64.h"

namespace {

// A PNG of w × h pixels: a gradient with noise, so the quality shows in the size.
std::string noisy_png(uint32_t w, uint32_t h) {
  // Starting the product with size_t keeps it from wrapping in 32 bits for large pictures.
  std::vector<uint8_t> rgba(size_t{w} * h * 4);
  // A fixed seed gives the same pixels on every run, so the encoded sizes can be compared.
  uint32_t seed = 7;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // The unsigned product wraps modulo 2^32. From seed 7 the first step gives 3429651764, whose
    // top byte is 204, and 204 & 63 leaves a noise of 12.
    seed = seed * 1103515245 + 12345;
    uint8_t noise = static_cast<uint8_t>(seed >> 24) & 63;
    // i / 4 is the pixel's index, its remainder by w the column and its quotient the row. At w =
    // 320, column 160 gives 160 * 255 / 320 = 127 before the noise is mixed in.
    rgba[i] = static_cast<uint8_t>(i / 4 % w * 255 / w) ^ noise;
    rgba[i + 1] = static_cast<uint8_t>(i / 4 / w * 255 / h);
    rgba[i + 2] = noise;
    rgba[i + 3] = 255;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no memory given, libpng only reports the size needed; the second call writes, and the
  // string is then cut to the size that call reports.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(Webp, APngBecomesAWebpOfTheSameSizeAtTheQualityAsked) {
  std::string png = vorelin::base64_encode(noisy_png(320, 180));
  std::vector<size_t> sizes;
  // The qualities rise in order, with the default in the middle, so the sizes can be compared by
  // index after the loop.
  for (std::optional<double> q : {std::optional<double>(0.1), std::optional<double>(), std::optional<double>(1.0)}) {
    auto r = app::zq_encode_webp(png, q);
    ASSERT_TRUE(r) << r.error();
    auto webp = *vorelin::base64_decode(*r);
    // A WebP file starts with "RIFF", a four-byte length and "WEBP". The length must be asserted
    // first, because substr(8, 4) throws on a string shorter than 8.
    ASSERT_GT(webp.size(), 12u);
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(8, 4), "WEBP");
    int w = 0, h = 0;
    ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(320, 180));
    sizes.push_back(webp.size());
  }
  EXPECT_LT(sizes[0], sizes[1]);  // 0.1 < the default 75 < 1.0
  EXPECT_LT(sizes[1], sizes[2]);
  // a quality outside 0..1 is the default
  EXPECT_EQ(*app::zq_encode_webp(png, 80.0), *app::zq_encode_webp(png, std::nullopt));
}

TEST(Webp, BadInputIsRefusedWithItsReason) {
  // Errors are compared by their beginning, since the rest can be a library's own text. The
  // 16384×1 picture has few pixels but is one past the longest side of 16383.
  struct Case {
    std::string data, error;
  } cases[] = {
      {"not base64!", "base64 解码失败: "},
      {vorelin::base64_encode("GIF89a not a png"), "PNG 解码失败: "},
      {vorelin::base64_encode(noisy_png(16384, 1)), "PNG 解码失败: 图片尺寸 16384×1 超出范围"},
  };
  for (auto& c : cases) {
    auto r = app::zq_encode_webp(c.data, std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(Webp, RgbaPixelsBecomeAWebpOfTheirSizeAndAWrongByteCountIsRefused) {
  // 64 × 48 × 4 gives 12288 bytes, the number that the messages below repeat.
  std::vector<uint8_t> rgba(size_t{64} * 48 * 4);
  for (size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<uint8_t>(i * 7);
  const std::string data = vorelin::base64_encode(std::string(rgba.begin(), rgba.end()));
  auto r = app::zq_encode_webp_rgba(data, 64, 48, 0.5);
  ASSERT_TRUE(r) << r.error();
  auto webp = *vorelin::base64_decode(*r);
  int w = 0, h = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(64, 48));

  // 48×65 would need 12480 bytes, so 12288 are refused. An empty text with 0×0 passes the byte
  // count (0 = 0) and is caught by the encoder's own check for an empty picture. 100000×100000 is
  // 10^10 pixels and is refused before the data is decoded.
  struct Case {
    std::string data;
    uint32_t width, height;
    std::string error;
  } cases[] = {
      {data, 48, 64 + 1, "WebP 编码失败: 12288 字节不是 48×65 的 RGBA 像素"},
      {data, 0, 0, "WebP 编码失败: 12288 字节不是 0×0 的 RGBA 像素"},
      {"", 0, 0, "WebP 编码失败: 图片为空"},
      {data, 100000, 100000, "WebP 编码失败: 图片尺寸 100000×100000 超出范围"},
      {"not base64!", 1, 1, "base64 解码失败: "},
  };
  for (auto& c : cases) {
    auto bad = app::zq_encode_webp_rgba(c.data, c.width, c.height, std::nullopt);
    ASSERT_FALSE(bad) << c.error;
    EXPECT_TRUE(bad.error().starts_with(c.error)) << bad.error();
  }
}

}  // namespace
