// The capture overlay's back end without a display: which monitor a hotkey
// freezes and its failures, and the older capture path's rectangle.
#include <gtest/gtest.h>

#include "capture/capture_overlay.h"

namespace {

using platform::ScreenArea;

// Scripted answers for the three calls a capture makes: pointer position, monitor list, pixel
// grab. The callbacks from source() hold `this`, so the object must outlive them, and a field
// changed between captures shows in the next one.
struct Scripted {
  std::optional<platform::PointerState> pointer{platform::PointerState{1500, 200, false}};
  vorelin::Result<std::vector<ScreenArea>> monitors{std::vector<ScreenArea>{{0, 0, 960, 1080}, {960, 0, 960, 1080}}};
  std::vector<ScreenArea> captured;
  capture::MonitorCaptureSource source() {
    return {[this] { return pointer; }, [this] { return monitors; },
            [this](int32_t x, int32_t y, uint32_t w, uint32_t h) -> vorelin::Result<capture::CaptureFrame> {
              // Recorded before the width check, so a grab that fails is listed too.
              captured.push_back({x, y, w, h});
              // Width 7 triggers the failure; no pixels are filled in otherwise, only the size.
              if (w == 7) return vorelin::err("CAPTURE_FAILED: 屏幕读取失败");
              capture::CaptureFrame f;
              f.width = w;
              f.height = h;
              return f;
            }};
  }
};

TEST(CaptureOverlay, FreezesTheWholeMonitorUnderThePointer) {
  Scripted s;
  auto shot = capture::capture_monitor_under_cursor_with(s.source());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->monitor, (ScreenArea{960, 0, 960, 1080}));
  EXPECT_EQ(s.captured, (std::vector<ScreenArea>{{960, 0, 960, 1080}}));
  EXPECT_EQ(shot->frame.width, 960u);

  // a secondary monitor left of the first, at negative coordinates; a pointer off every monitor takes the nearest
  s.monitors = std::vector<ScreenArea>{{0, 0, 1920, 1080}, {-1280, -100, 1280, 1024}};
  // x = -1500 is 220 pixels left of the second monitor's edge at -1280 but 1500 from the first
  // monitor, so the second one wins.
  s.pointer = platform::PointerState{-1500, 50, false};
  EXPECT_EQ(capture::capture_monitor_under_cursor_with(s.source())->monitor, (ScreenArea{-1280, -100, 1280, 1024}));
}

TEST(CaptureOverlay, FailuresHaveTheirTexts) {
  struct Row {
    std::function<void(Scripted&)> arrange;
    const char* error;
  };
  // A failed monitor list and an empty one give the same text, so "no display" does not reach the
  // caller, while the grab's own error comes back unchanged.
  const Row rows[] = {
      {[](Scripted& s) { s.pointer.reset(); }, "取鼠标位置失败"},
      {[](Scripted& s) { s.monitors = vorelin::Result<std::vector<ScreenArea>>(vorelin::err("no display")); },
       "定位显示器失败"},
      {[](Scripted& s) { s.monitors = std::vector<ScreenArea>{}; }, "定位显示器失败"},
      {[](Scripted& s) { s.monitors = std::vector<ScreenArea>{{0, 0, 0, 1080}}; }, "显示器尺寸异常"},
      {[](Scripted& s) { s.monitors = std::vector<ScreenArea>{{0, 0, 7, 7}}; }, "CAPTURE_FAILED: 屏幕读取失败"},
  };
  for (const auto& r : rows) {
    // A fresh script for each row keeps one failure from leaking into the next.
    Scripted s;
    r.arrange(s);
    auto shot = capture::capture_monitor_under_cursor_with(s.source());
    ASSERT_FALSE(shot) << r.error;
    EXPECT_EQ(shot.error(), r.error);
  }
}

TEST(CaptureOverlay, OlderPathScalesAndClipsTheRegionToTheMonitor) {
  const ScreenArea right{960, 0, 960, 1080};
  // x, y, w and h are relative to the monitor and unscaled; the expected region is in scaled
  // screen pixels, with nullopt when nothing is left.
  struct Row {
    ScreenArea monitor;
    double x, y, w, h, scale;
    std::optional<ScreenArea> region;
  };
  // Scaling comes before rounding: 10.4 * 2 = 20.8 gives 21, plus the monitor's left 960 makes
  // 981. Likewise 959.6 rounds to 960, the monitor's full width, so no column remains.
  const Row rows[] = {
      {right, 10, 20, 100, 50, 1.0, ScreenArea{970, 20, 100, 50}},
      {right, 10.4, 20.6, 100, 50, 2.0, ScreenArea{981, 41, 200, 100}},
      {right, 900, 1000, 200, 200, 1.0, ScreenArea{1860, 1000, 60, 80}},  // cut at the right and bottom edges
      {right, 959.6, 10, 50, 50, 1.0, std::nullopt},                    // nothing left after the cut
      {right, 0, 0, 0.4, 50, 1.0, std::nullopt},                        // under a pixel wide
      {{-1280, -100, 1280, 1024}, 1270, 0, 40, 40, 1.0, ScreenArea{-10, -100, 10, 40}},
      {ScreenArea{}, 0, 0, 100, 100, 1.0, std::nullopt},  // no opening yet
  };
  for (const auto& r : rows) {
    auto got = capture::overlay_region(r.monitor, r.x, r.y, r.w, r.h, r.scale);
    EXPECT_EQ(got, r.region) << r.x << "," << r.y << " " << r.w << "x" << r.h << " @" << r.scale;
  }
}

}  // namespace
