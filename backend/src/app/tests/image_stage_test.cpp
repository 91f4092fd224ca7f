// Pictures decoded and shrunk in the back end: what each format gives, which
// pictures are left to the page's decoder, the compressed copy's size and the
// area-averaging shrink.
#include <gtest/gtest.h>

#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <vector>

#include "app/image_stage.h"
#include "store/path_guard.h"
#include "store_home.h"

namespace {

// Builds tightly packed RGBA rows whose channels vary with position, so swapped axes or channels
// show up in a comparison. Values wrap modulo 256: at x = 7 red is 280 - 256 = 24. The translucent
// widths in use, 5 and 7, keep alpha between 75 and 255, so no pixel is fully invisible.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, bool translucent) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 40);
      p[1] = static_cast<uint8_t>(y * 60);
      p[2] = static_cast<uint8_t>((x + y) * 20);
      p[3] = translucent ? static_cast<uint8_t>(255 - x * 30) : 255;
    }
  return px;
}

// Encodes in memory with libpng's simplified API. The input is always RGBA; any format other than
// PNG_FORMAT_GRAY is written as RGBA.
std::string png_of(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba, uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> converted;
  const uint8_t* pixels = rgba.data();
  if (format == PNG_FORMAT_GRAY) {  // the red channel as grey
    // Grey takes one byte per pixel, so three of every four input bytes are dropped, alpha among
    // them.
    for (size_t i = 0; i < rgba.size(); i += 4) converted.push_back(rgba[i]);
    image.format = PNG_FORMAT_GRAY;
    pixels = converted.data();
  }
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed. The second call writes the data and
  // updates the size, and the string is then cut to it. A row stride of 0 tells libpng the rows
  // have no padding.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr));
  out.resize(size);
  return out;
}

// A JPEG of a flat colour, with one extra APPn marker when `marker` is set.
std::string jpeg_of(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, int marker = 0, std::string data = "") {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The standard handler ends the process on a fatal libjpeg error, so there is no error return to
  // check here.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output with malloc and hands it over, so the caller copies the bytes and
  // then frees them.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  // An extra marker is only allowed after jpeg_start_compress and before the first scanline.
  if (marker) jpeg_write_marker(&info, marker, reinterpret_cast<const JOCTET*>(data.data()), data.size());
  // One row serves the whole picture, since every line has the same colour.
  std::vector<uint8_t> row(size_t{w} * 3);
  for (uint32_t x = 0; x < w; ++x) row[x * 3] = r, row[x * 3 + 1] = g, row[x * 3 + 2] = b;
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < h) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  free(out);
  return bytes;
}

// An EXIF block (little-endian TIFF) holding only the orientation tag.
std::string exif_turned(uint16_t orientation) {
  // The length is given because the literal contains NUL bytes. The 24 bytes are the 6-byte Exif
  // prefix, the 8-byte TIFF header, a 2-byte entry count of one, then tag 0x0112, type SHORT and a
  // value count of one.
  std::string e("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  // Only the low byte is stored, enough for the values 1 to 8. The seven zeros after it are the
  // high byte, two bytes of padding and the 4-byte offset saying no further directory follows.
  e += static_cast<char>(orientation);
  e += std::string("\0\0\0\0\0\0\0", 7);
  return e;
}

TEST(ImageStage, EachFormatDecodesToItsPixels) {
  const auto rgba = pattern(5, 3, true);
  auto png = app::decode_image_rgba(png_of(5, 3, rgba, PNG_FORMAT_RGBA));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 5u);
  EXPECT_EQ(png->height, 3u);
  // PNG is lossless, so even the translucent pixels must come back byte for byte.
  EXPECT_EQ(png->pixels, rgba);

  auto grey = app::decode_image_rgba(png_of(5, 3, rgba, PNG_FORMAT_GRAY));
  ASSERT_TRUE(grey) << grey.error();
  for (size_t i = 0; i < grey->pixels.size(); i += 4) {
    // The grey came from the source's red, so the decoded green is compared with that red: the
    // single value has to be spread over the colour channels.
    EXPECT_EQ(grey->pixels[i + 1], rgba[i]);
    EXPECT_EQ(grey->pixels[i + 3], 255);  // opaque
  }

  uint8_t* lossless = nullptr;
  // The stride is 5 pixels × 4 bytes = 20. A lossless encode may still change the colour under
  // fully transparent pixels, but the lowest alpha here is 255 - 4 × 30 = 135, so exact equality
  // holds.
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), 5, 3, 20, &lossless);
  ASSERT_GT(size, 0u);
  auto webp = app::decode_image_rgba(std::string(reinterpret_cast<char*>(lossless), size));
  // Freed before the assertion, which would otherwise leave the function with the buffer still
  // allocated.
  WebPFree(lossless);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->pixels, rgba);

  // Orientation 1 means upright, so the mere presence of EXIF must not turn the picture away.
  auto jpeg = app::decode_image_rgba(jpeg_of(32, 16, 200, 40, 90, JPEG_APP0 + 1, exif_turned(1)));
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_EQ(jpeg->width, 32u);
  ASSERT_EQ(jpeg->height, 16u);
  const int colour[3] = {200, 40, 90};
  // Samples the pixel at x = 16, y = 8. JPEG is lossy, hence the tolerance of 3 per channel.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(jpeg->pixels[(8 * 32 + 16) * 4 + c], colour[c], 3);
  EXPECT_EQ(jpeg->pixels[3], 255);
}

TEST(ImageStage, WhatThePageDecodesDifferentlyIsLeftToIt) {
  const std::string kLeft = "图片交给页面解码: ";
  std::string png = png_of(4, 4, pattern(4, 4, false), PNG_FORMAT_RGBA);
  // an iCCP chunk (a header-only RGB profile) right after IHDR
  std::string profile(132, '\0');
  // Writes big-endian, the byte order of both ICC profiles and PNG chunks.
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The profile states its own size: a 128-byte header plus a 4-byte tag count, here zero.
  put32(profile, 0, 132);
  put32(profile, 8, 0x02100000);
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, "RGB ");
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  put32(profile, 68, 0xF6D6);  // the D50 white point
  put32(profile, 72, 0x10000);
  put32(profile, 76, 0xD32D);
  // compressBound gives the worst case; compress then overwrites packed_size with the real length,
  // and the resize below drops the unused tail.
  uLongf packed_size = compressBound(profile.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(profile.data()),
                     profile.size()),
            Z_OK);
  packed.resize(packed_size);
  // The body is the chunk type, the profile name "x", its terminating NUL, compression method 0
  // and the deflated profile.
  std::string body = std::string("iCCP") + "x" + std::string(2, '\0') + packed;
  std::string chunk(4, '\0');
  // A PNG chunk's length leaves out the 4-byte type, while its CRC covers both type and data. That
  // is why 4 is subtracted here and the whole body is fed to crc32 below.
  put32(chunk, 0, static_cast<uint32_t>(body.size() - 4));
  chunk += body;
  chunk += std::string(4, '\0');
  put32(chunk, chunk.size() - 4, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  std::string with_profile = png;
  // The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13, CRC 4. A colour profile
  // has to come before the image data.
  with_profile.insert(8 + 25, chunk);  // after the signature and IHDR
  // The same picture without the chunk decodes, so the refusal below can only be due to the
  // profile.
  ASSERT_TRUE(app::decode_image_rgba(png));
  // The error is compared as a prefix, since the decoder may add its own detail. Cutting 20 bytes
  // off the PNG removes the 12-byte IEND chunk and the last 8 bytes of the chunk before it.
  // Orientation 6 stands for a picture that needs turning, unlike the 1 used above.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"gif", "GIF89a\x01\0\x01\0", kLeft + "格式不在后端解码之列"},
      {"png with a colour profile", with_profile, kLeft + "带色彩配置"},
      {"jpeg turned by exif", jpeg_of(8, 8, 1, 2, 3, JPEG_APP0 + 1, exif_turned(6)), kLeft + "带 EXIF 方向"},
      {"jpeg with a profile", jpeg_of(8, 8, 1, 2, 3, JPEG_APP0 + 2, std::string("ICC_PROFILE\0\x01\x01", 14)),
       kLeft + "带色彩配置"},
      {"truncated png", png.substr(0, png.size() - 20), "PNG 解码失败: "},
      {"png signature only", png.substr(0, 8), "PNG 解码失败: "},
      {"webp header only", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "WebP 解码失败"},
  };
  for (auto& c : cases) {
    auto r = app::decode_image_rgba(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
  }
}

TEST(ImageStage, TheCompressedSizeCountsAsThePageDoes) {
  // The longer side is brought down to max and the other follows in proportion: 1536 / 4000 =
  // 0.384, and 1000 × 0.384 = 384. A zero side gives no size at all.
  struct Case {
    uint32_t w, h, max;
    std::optional<app::ImageSize> size;
  } cases[] = {
      {4000, 1000, 1536, app::ImageSize{1536, 384}},
      {4000, 3000, 1536, app::ImageSize{1536, 1152}},
      {300, 200, 1536, app::ImageSize{300, 200}},  // never enlarged
      {1000, 3001, 512, app::ImageSize{171, 512}},  // 170.6 rounds up
      {3000, 1, 512, app::ImageSize{512, 1}},       // at least 1
      {0, 10, 512, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(app::stage_thumb_size(c.w, c.h, c.max), c.size) << c.w << "×" << c.h;
}

TEST(ImageStage, ShrinkingAveragesTheAreaEachPixelCovers) {
  // 3 → 2 across: the middle source pixel is shared, a third to each side.
  app::RgbaImage row{3, 1, {0, 0, 0, 255, 90, 30, 60, 255, 180, 60, 120, 255}};
  auto two = app::shrink_rgba(row, 2, 1);
  // Each result pixel covers 1.5 source pixels. Red on the left is (0 + 90 × 0.5) / 1.5 = 30, and
  // on the right (90 × 0.5 + 180) / 1.5 = 150.
  EXPECT_EQ(two.pixels, (std::vector<uint8_t>{30, 10, 20, 255, 150, 50, 100, 255}));

  // 2 × 2 → 1: an invisible red pixel lends no colour; the alpha is the mean.
  app::RgbaImage square{2, 2, {255, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}};
  auto one = app::shrink_rgba(square, 1, 1);
  // Colours are weighted by alpha, so the red pixel weighs 0 and blue stays 255; a plain mean
  // would leave a red tint of about 63. Alpha is 3 × 255 / 4 = 191.25, stored as 191.
  EXPECT_EQ(one.pixels, (std::vector<uint8_t>{0, 0, 255, 191}));

  // the same size is the picture itself; a flat picture stays flat at any ratio
  const auto rgba = pattern(7, 5, true);
  EXPECT_EQ(app::shrink_rgba({7, 5, rgba}, 7, 5).pixels, rgba);
  // 97 / 13 and 61 / 9 are not whole numbers, so most result pixels mix partial weights; rounding
  // must not shift a flat colour by even one.
  app::RgbaImage flat{97, 61, {}};
  for (size_t i = 0; i < size_t{97} * 61; ++i) flat.pixels.insert(flat.pixels.end(), {12, 200, 77, 255});
  auto small = app::shrink_rgba(flat, 13, 9);
  ASSERT_EQ(small.pixels.size(), size_t{13} * 9 * 4);
  for (size_t i = 0; i < small.pixels.size(); i += 4)
    ASSERT_EQ(std::vector<uint8_t>(small.pixels.begin() + i, small.pixels.begin() + i + 4),
              (std::vector<uint8_t>{12, 200, 77, 255}));
}

namespace fs = std::filesystem;

class StageImage : public store_tests::StoreHome {};

TEST_F(StageImage, APictureIsCopiedAndShrunkToAWebpInOnePass) {
  using store_tests::read_text;
  using store_tests::write_text;
  const auto d = make_data();
  const std::string D = d.string();
  const std::string png = png_of(40, 20, pattern(40, 20, false), PNG_FORMAT_RGBA);
  write_text(outside() / "photo.png", png);
  write_text(outside() / "moving.gif", "GIF89a\x01\0\x01\0");
  const std::string photo = (outside() / "photo.png").string(), gif = (outside() / "moving.gif").string();
  const std::string original = D + "/images/original/k.png", thumb = D + "/images/k.webp";

  // read as zq_read_image reads: a file outside the roots only once it was dropped
  EXPECT_EQ(app::zq_stage_image(photo, original, thumb, 16, 0.8).error(), store::kOutsideRoots);
  // The gif is listed too, so that its case further down fails on its format and not on its
  // location. The paths are given in canonical form.
  shell::dropped_paths.set({fs::canonical(outside() / "photo.png"), fs::canonical(outside() / "moving.gif")});
  auto r = app::zq_stage_image(photo, original, thumb, 16, 0.8);
  ASSERT_TRUE(r) << r.error();
  // The reported size is the source's, not the thumbnail's.
  EXPECT_EQ(r->dump(), R"({"width":40,"height":20})");
  // The original is kept byte for byte, not encoded again.
  EXPECT_EQ(read_text(original), png);
  const std::string webp = read_text(thumb);
  int w = 0, h = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h));
  // The longer side goes from 40 to 16, a factor of 0.4, so the height is 20 × 0.4 = 8.
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(16, 8));

  // written as zq_write_image writes; nothing at all when any part is refused
  struct Case {
    std::string from, original, thumb;
    uint32_t max_side;
    std::string error;
  } cases[] = {
      {photo, D + "/images/original/a.png", (outside() / "a.webp").string(), 16, store::kOutsideRoots},
      {photo, D + "/images/original/b.png", D + "/images/b.txt", 16, "只允许写入图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）"},
      {gif, D + "/images/original/c.gif", D + "/images/c.webp", 16, "图片交给页面解码: 格式不在后端解码之列"},
      {photo, D + "/images/original/e.png", D + "/images/e.webp", 0, "maxSide 必须大于 0"},
  };
  for (auto& c : cases) {
    auto bad = app::zq_stage_image(c.from, c.original, c.thumb, c.max_side, std::nullopt);
    ASSERT_FALSE(bad) << c.thumb;
    EXPECT_EQ(bad.error(), c.error);
    // In the first case the original's own path is acceptable and only the thumbnail's is refused,
    // yet neither file may remain.
    EXPECT_FALSE(fs::exists(c.original)) << c.original;
    EXPECT_FALSE(fs::exists(c.thumb)) << c.thumb;
  }
}

}  // namespace
