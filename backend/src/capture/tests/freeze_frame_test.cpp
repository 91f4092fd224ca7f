#include <gtest/gtest.h>

#include "capture/freeze_frame.h"

TEST(FreezeFrame, ServesTheHeldFrameOrNotFound) {
  capture::frozen_screen.clear();
  auto none = capture::serve_freeze_frame("zqfreeze://localhost/frame.bmp");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());

  capture::frozen_screen.set("BM-bytes");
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
