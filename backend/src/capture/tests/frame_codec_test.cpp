// The black test, the average hash and the PNG, against values worked out by
// hand from their definitions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/frame_codec.h"

using namespace capture;

namespace {

// A BGRA frame filled with one colour.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

void set_px(std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y, uint8_t v) {
  uint8_t* p = &px[(size_t(y) * w + x) * 4];
  p[0] = p[1] = p[2] = v;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Luma, WeighsBlueGreenRedInIntegers) {
  const uint8_t white[4] = {255, 255, 255, 255}, red[4] = {0, 0, 255, 255}, green[4] = {0, 255, 0, 255},
                blue[4] = {255, 0, 0, 255}, seven[4] = {7, 7, 7, 0};
  EXPECT_EQ(luma(white), 255u);
  EXPECT_EQ(luma(red), 76u);     // 299 * 255 / 1000 = 76.245
  EXPECT_EQ(luma(green), 149u);  // 587 * 255 / 1000 = 149.685
  EXPECT_EQ(luma(blue), 29u);    // 114 * 255 / 1000 = 29.07
  EXPECT_EQ(luma(seven), 7u);
}

TEST(BlackFrame, MeanAndVarianceDecide) {
  // Luma 7 everywhere: mean 7, variance 0.
  auto seven = solid(64, 64, 7, 7, 7);
  EXPECT_TRUE(is_black_frame(seven.data(), seven.size()));
  // Luma 8: the mean is no longer below 8.
  auto eight = solid(64, 64, 8, 8, 8);
  EXPECT_FALSE(is_black_frame(eight.data(), eight.size()));
  // Pure blue is dark to the eye but has luma 29.
  auto blue = solid(8, 8, 255, 0, 0);
  EXPECT_FALSE(is_black_frame(blue.data(), blue.size()));
  // No whole pixel: not black.
  EXPECT_FALSE(is_black_frame(seven.data(), 3));
  EXPECT_FALSE(is_black_frame(nullptr, 0));
}

TEST(BlackFrame, LargeFramesAreSampledEvery103rdPixelAt1080p) {
  const uint32_t W = 1920, H = 1080;  // 8,294,400 bytes: step 103, 20,133 samples
  auto frame = solid(W, H, 0, 0, 0);
  // One bright sample: mean 255/20133, variance 65025/20133 - mean^2 = 3.2296.
  set_px(frame, W, 103, 0, 255);
  EXPECT_TRUE(is_black_frame(frame.data(), frame.size()));
  // Two: variance 6.459, no longer black.
  set_px(frame, W, 206, 0, 255);
  EXPECT_FALSE(is_black_frame(frame.data(), frame.size()));

  // Everything bright except the sampled pixels still reads as black: only
  // every 103rd pixel is looked at.
  auto sparse = solid(W, H, 255, 255, 255);
  for (size_t i = 0; i < size_t(W) * H; i += 103) sparse[i * 4] = sparse[i * 4 + 1] = sparse[i * 4 + 2] = 0;
  EXPECT_TRUE(is_black_frame(sparse.data(), sparse.size()));
}

TEST(BlackFrame, SmallFramesAreSampledWhole) {
  // 100 x 100 is under 40,000 pixels: every pixel counts. One white pixel
  // among 10,000 black ones: variance 65025/10000 - 0.00065 = 6.5 -> not black.
  auto frame = solid(100, 100, 0, 0, 0);
  set_px(frame, 100, 57, 31, 255);
  EXPECT_FALSE(is_black_frame(frame.data(), frame.size()));
}

TEST(AverageHash, KnownFrames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> px;
    uint32_t w, h;
    std::string hash;
  };
  std::vector<Case> cases;

  cases.push_back(
      {"1x1: every cell is the one pixel and equals the threshold", solid(1, 1, 10, 200, 30), 1, 1, repeat("f", 64)});
  cases.push_back({"uniform grey", solid(37, 23, 100, 100, 100), 37, 23, repeat("f", 64)});

  {  // left half white, right half black: threshold 127, columns 0-7 set in every row
    auto px = solid(64, 32, 0, 0, 0);
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) set_px(px, 64, x, y, 255);
    cases.push_back({"left half white", px, 64, 32, repeat("00ff", 16)});
  }
  {  // 2x2 with the top-left pixel white: cells map to quadrants, threshold 63
    auto px = solid(2, 2, 0, 0, 0);
    set_px(px, 2, 0, 0, 255);
    cases.push_back({"2x2 top-left white", px, 2, 2, repeat("00ff", 8) + repeat("0000", 8)});
  }
  {  // 10 wide: cells 5 and 6 both map to pixel column 3; threshold 8160/256 = 31
    auto px = solid(10, 1, 0, 0, 0);
    set_px(px, 10, 3, 0, 255);
    cases.push_back({"10 wide, column 3 white", px, 10, 1, repeat("0060", 16)});
  }
  {  // 256 x 256, left half white, but in cell column 0 only the odd pixel
     // columns are white: samples step by 2 from the cell's left edge, so
     // cell 0 reads 0; threshold 16*7*255/256 = 111
    auto px = solid(256, 256, 0, 0, 0);
    for (uint32_t y = 0; y < 256; ++y)
      for (uint32_t x = 0; x < 128; ++x)
        if (x >= 16 || x % 2 == 1) set_px(px, 256, x, y, 255);
    cases.push_back({"sampling steps within a cell", px, 256, 256, repeat("00fe", 16)});
  }
  {  // a buffer holding only the top row of a 2 x 2 frame: the missing
     // samples do not count and their cells are 0
    auto px = solid(2, 1, 255, 255, 255);
    cases.push_back({"short buffer", px, 2, 2, repeat("ffff", 8) + repeat("0000", 8)});
  }

  for (auto& c : cases) EXPECT_EQ(average_hash(c.px.data(), c.px.size(), c.w, c.h), c.hash) << c.what;
}

TEST(AverageHash, IsLowercaseHexOf64Digits) {
  auto px = solid(300, 200, 0, 0, 0);
  for (uint32_t y = 0; y < 200; ++y) set_px(px, 300, (y * 7) % 300, y, 255);
  std::string h = average_hash(px.data(), px.size(), 300, 200);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}


namespace {

struct Chunk {
  std::string type;
  std::string data;
};

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  if (text.size() >= 1 && text[text.size() - 1] == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}

std::vector<Chunk> chunks_of(const std::string& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(png, at);
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len)};
    uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4));
    EXPECT_EQ(be32(png, at + 8 + len), crc) << c.type;
    out.push_back(std::move(c));
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

std::string inflate_all(const std::string& z, size_t expect) {
  std::string out(expect + 16, '\0');
  uLongf n = uLongf(out.size());
  EXPECT_EQ(
      ::uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), uLong(z.size())),
      Z_OK);
  out.resize(n);
  return out;
}

}  // namespace

TEST(Png, HeaderChunksFiltersAndPixels) {
  const uint32_t w = 3, h = 2;
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0,   255, 0,   255, 0, 0, 255, 255,  //
                               1,   2, 3, 4,   250, 251, 252, 253, 9, 8, 7,   0};
  auto b64 = encode_png_base64(rgba.data(), rgba.size(), w, h);
  ASSERT_TRUE(b64) << b64.error();
  std::string png = base64_decode(*b64);
  auto chunks = chunks_of(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  const std::string& ihdr = chunks[0].data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(ihdr, 0), w);
  EXPECT_EQ(be32(ihdr, 4), h);
  EXPECT_EQ(uint8_t(ihdr[8]), 8);   // bit depth
  EXPECT_EQ(uint8_t(ihdr[9]), 6);   // RGBA
  EXPECT_EQ(uint8_t(ihdr[10]), 0);  // compression
  EXPECT_EQ(uint8_t(ihdr[11]), 0);  // filter method
  EXPECT_EQ(uint8_t(ihdr[12]), 0);  // no interlace
  std::string raw = inflate_all(chunks[1].data, h * (1 + w * 4));
  ASSERT_EQ(raw.size(), h * (1 + w * 4));
  for (uint32_t r = 0; r < h; ++r) {
    EXPECT_EQ(raw[r * (1 + w * 4)], 0) << "row " << r << " has a filter";
    EXPECT_EQ(0, std::memcmp(raw.data() + r * (1 + w * 4) + 1, rgba.data() + r * w * 4, w * 4)) << "row " << r;
  }
}

TEST(FramePng, RgbWhenOpaqueDeflatedOrStoredAndThePixelsReadBackUnchanged) {
  struct Case {
    const char* what;
    std::vector<uint8_t> (*make)(uint32_t w, uint32_t h);
    int colour_type;
    bool stored;
  };
  const uint32_t w = 640, h = 480;
  const Case cases[] = {
      {"a screen of flat areas", [](uint32_t w, uint32_t h) {
         auto px = solid(w, h, 30, 30, 30);
         for (uint32_t y = 100; y < 200; ++y)
           for (uint32_t x = 50; x < 400; ++x) set_px(px, w, x, y, 200);
         return px;
       }, 2, false},
      {"noise", [](uint32_t w, uint32_t h) {
         std::vector<uint8_t> px(size_t(w) * h * 4);
         std::mt19937 rng(7);
         for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
         return px;
       }, 2, true},
      {"a band no monitor covers (all-zero bytes)", [](uint32_t w, uint32_t h) {
         auto px = solid(w, h, 1, 2, 3);
         std::fill(px.begin(), px.begin() + ptrdiff_t(w) * 4 * 10, uint8_t(0));
         return px;
       }, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bgra = c.make(w, h);
    auto b64 = encode_frame_png_base64(bgra.data(), bgra.size(), w, h);
    ASSERT_TRUE(b64) << b64.error();
    auto chunks = chunks_of(base64_decode(*b64));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].type, "IDAT");
    const std::string& ihdr = chunks[0].data;
    EXPECT_EQ(be32(ihdr, 0), w);
    EXPECT_EQ(be32(ihdr, 4), h);
    EXPECT_EQ(uint8_t(ihdr[8]), 8);
    EXPECT_EQ(uint8_t(ihdr[9]), c.colour_type);
    // The first deflate block after the two-byte zlib header: type 0 is stored.
    EXPECT_EQ(((uint8_t(chunks[1].data[2]) >> 1) & 3) == 0, c.stored);
    const size_t ch = c.colour_type == 2 ? 3 : 4, row = 1 + w * ch;
    std::string raw = inflate_all(chunks[1].data, h * row);
    ASSERT_EQ(raw.size(), h * row);
    size_t differing = 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = reinterpret_cast<const uint8_t*>(raw.data()) + y * row;
      EXPECT_EQ(r[0], 0) << "row " << y << " has a filter";
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = &bgra[(size_t(y) * w + x) * 4];
        const uint8_t* d = r + 1 + x * ch;
        if (d[0] != s[2] || d[1] != s[1] || d[2] != s[0] || (ch == 4 && d[3] != s[3])) ++differing;
      }
    }
    EXPECT_EQ(differing, 0u);
  }
  std::vector<uint8_t> px(16, 255);
  EXPECT_FALSE(encode_frame_png_base64(px.data(), px.size(), 3, 1));
  EXPECT_FALSE(encode_frame_png_base64(px.data(), px.size(), 0, 4));
  EXPECT_TRUE(encode_frame_png_base64(px.data(), px.size(), 2, 2));
}

TEST(FramePng, TheSampleTellsNoiseFromWhatCompresses) {
  std::vector<uint8_t> noise(1 << 20), text(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : noise) b = uint8_t(rng());
  for (size_t i = 0; i < text.size(); ++i) text[i] = "Vorelin 的节点 "[i % 19];
  EXPECT_TRUE(looks_incompressible(noise.data(), noise.size()));
  EXPECT_FALSE(looks_incompressible(text.data(), text.size()));
  // Mostly flat with noise only at the end: the spread sample still sees the flat part.
  std::vector<uint8_t> mixed(1 << 20, 7);
  std::copy(noise.begin(), noise.begin() + (1 << 17), mixed.end() - (1 << 17));
  EXPECT_FALSE(looks_incompressible(mixed.data(), mixed.size()));
  EXPECT_TRUE(looks_incompressible(noise.data(), 5));  // too short to shrink
  EXPECT_FALSE(looks_incompressible(noise.data(), 0));
}

TEST(Png, RefusesWrongSizes) {
  std::vector<uint8_t> px(16, 1);
  EXPECT_FALSE(encode_png_base64(px.data(), px.size(), 0, 4));
  EXPECT_FALSE(encode_png_base64(px.data(), px.size(), 4, 0));
  EXPECT_FALSE(encode_png_base64(px.data(), px.size(), 3, 1));  // 16 bytes is not 3 x 1 x 4
  EXPECT_FALSE(encode_png_base64(px.data(), 15, 2, 2));
  EXPECT_TRUE(encode_png_base64(px.data(), px.size(), 2, 2));
}
