/*
 * Checks how capture::serve_freeze_frame answers addresses from two held values, frozen_screen and
 * ghost_backdrop, and which bytes bgra_to_bmp puts in front of raw pixels. Both held values are
 * global to the process, so the serving tests put the ones they use into a known state before the
 * first request and clear them at the end. The BMP tests share no state and compare the output
 * with hand-written or computed header fields.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/freeze_frame.h"

TEST(FreezeFrame, ServesTheHeldFrameOrNotFound) {
  capture::frozen_screen.clear();
  auto none = capture::serve_freeze_frame("zqfreeze://localhost/frame.bmp");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());

  capture::frozen_screen.set("BM-bytes");
  // The second address has another host, path and query and still gets the frozen frame, so the
  // frame does not depend on the exact address.
  for (auto uri : {"zqfreeze://localhost/frame.bmp", "zqfreeze://x/other?y=1"}) {
    auto r = capture::serve_freeze_frame(uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "image/bmp");
    EXPECT_EQ(r.body, "BM-bytes");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, "*");
  }
  EXPECT_TRUE(capture::frozen_screen.get());  // the frame stays for a second fetch
  capture::frozen_screen.clear();
}

TEST(FreezeFrame, TheDragOutBackdropHasAPathOfItsOwn) {
  capture::frozen_screen.set("frozen");
  capture::ghost_backdrop.clear();
  // An empty backdrop answers 404 even while a frozen frame is held: the two never stand in for
  // each other.
  EXPECT_EQ(capture::serve_freeze_frame("zqfreeze://localhost/ghost-backdrop.png?g=3").status, 404);
  capture::ghost_backdrop.set("backdrop");
  EXPECT_EQ(capture::serve_freeze_frame("zqfreeze://localhost/ghost-backdrop.png?g=4").body, "backdrop");
  EXPECT_EQ(capture::serve_freeze_frame("zqfreeze://localhost/frame.bmp").body, "frozen");
  // a PNG file is served as one
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  capture::ghost_backdrop.set(png);
  auto r = capture::serve_freeze_frame("zqfreeze://localhost/ghost-backdrop.png?g=5");
  EXPECT_EQ(r.mime, "image/png");
  EXPECT_EQ(r.body, png);
  capture::frozen_screen.clear();
  capture::ghost_backdrop.clear();
}

TEST(FreezeFrame, BmpHeaderOfATwoByOneFrame) {
  const uint8_t px[] = {1, 2, 3, 255, 4, 5, 6, 255};
  std::string bmp = capture::bgra_to_bmp(px, 2, 1);
  // Numbers are stored low byte first. The file size is 54 header bytes + 2 * 1 * 4 pixel bytes =
  // 62, and 0x13, 0x0b reads as 0x0b13 = 2835.
  const uint8_t header[54] = {
      'B', 'M', 62, 0, 0, 0,  // file size
      0, 0, 0, 0,             // reserved
      54, 0, 0, 0,            // pixel data offset
      40, 0, 0, 0,            // information header size
      2, 0, 0, 0,             // width
      0xff, 0xff, 0xff, 0xff, // minus the height: rows top to bottom
      1, 0, 32, 0,            // planes, bits per pixel
      0, 0, 0, 0,             // uncompressed
      0, 0, 0, 0,             // image size not given
      0x13, 0x0b, 0, 0,       // 2835 pixels per metre across
      0x13, 0x0b, 0, 0,       // and down
      0, 0, 0, 0, 0, 0, 0, 0, // colours used, important colours
  };
  ASSERT_EQ(bmp.size(), 62u);
  EXPECT_EQ(bmp.substr(0, 54), std::string(reinterpret_cast<const char*>(header), 54));
  EXPECT_EQ(bmp.substr(54), std::string(reinterpret_cast<const char*>(px), sizeof px));
}

TEST(FreezeFrame, BmpOfA4kMonitor) {
  std::vector<uint8_t> px(size_t(3840) * 2160 * 4, 7);
  std::string bmp = capture::bgra_to_bmp(px.data(), 3840, 2160);
  // 3840 * 2160 * 4 = 33,177,600 pixel bytes, plus 54.
  EXPECT_EQ(bmp.size(), 33'177'654u);
  // The size is 0x01FA4036, so all four bytes of the field are in use, unlike in the tiny frames.
  // Going through uint8_t stops a byte such as 0xFA from being sign-extended where char is signed.
  const uint32_t size_field = uint8_t(bmp[2]) | uint8_t(bmp[3]) << 8 | uint8_t(bmp[4]) << 16 | uint32_t(uint8_t(bmp[5])) << 24;
  EXPECT_EQ(size_field, 33'177'654u);
}

TEST(FreezeFrame, BmpIsTopDown32BitWithThePixelsAsGiven) {
  const uint8_t px[] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
  std::string bmp = capture::bgra_to_bmp(px, 3, 2);
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bmp[at])) | uint32_t(uint8_t(bmp[at + 1])) << 8 | uint32_t(uint8_t(bmp[at + 2])) << 16 |
           uint32_t(uint8_t(bmp[at + 3])) << 24;
  };
  ASSERT_EQ(bmp.size(), 54u + sizeof px);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), bmp.size());
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(18), 3u);
  // A negative height marks rows as running top to bottom, which is why the pixels can follow the
  // header in the order given.
  EXPECT_EQ(int32_t(u32(22)), -2);
  EXPECT_EQ(uint8_t(bmp[28]), 32);
  EXPECT_EQ(bmp.substr(54), std::string(reinterpret_cast<const char*>(px), sizeof px));
}
