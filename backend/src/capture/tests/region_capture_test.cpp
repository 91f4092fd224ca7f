// rt_capture and its pieces: the rectangle check, the diagnostics list, the
// choice between the worker and the plain copy, the reply, and the quiet
// capture's hiding and restoring of the overlays.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "capture/capture_frame.h"
#include "capture/frame_codec.h"
#include "capture/region_capture.h"
#include "capture/serial_thread.h"

using namespace capture;
using realtime::RtRect;
using vorelin::Json;
using vorelin::Result;

TEST(ValidateRect, Limits) {
  struct Case {
    RtRect r;
    bool ok;
  };
  // Width and height may run from 1 to 8192 inclusive. Coordinates have the lower bound -32768,
  // and 100000 is accepted, so a large positive position is not refused here. The refused rows
  // each break one limit by the smallest step.
  const Case cases[] = {
      {{0, 0, 1, 1}, true},
      {{0, 0, 8192, 8192}, true},
      {{-32768, -32768, 10, 10}, true},
      {{100000, 100000, 10, 10}, true},
      {{0, 0, 0, 10}, false},
      {{0, 0, 10, 0}, false},
      {{0, 0, 8193, 10}, false},
      {{0, 0, 10, 8193}, false},
      {{-32769, 0, 10, 10}, false},
      {{0, -32769, 10, 10}, false},
  };
  for (auto& c : cases) {
    auto r = validate_rect(c.r);
    EXPECT_EQ(r.ok(), c.ok) << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h;
    if (!r) {
      EXPECT_EQ(r.error(), "RECT_INVALID");
    }
  }
}

TEST(Diagnostics, KeepsTheFirstEightAndDrainsThemJoined) {
  (void)drain_capture_diagnostics();
  // The drain above throws away what earlier tests left in the process-wide list. An empty list
  // then yields nothing, not an empty string.
  EXPECT_FALSE(drain_capture_diagnostics());
  // Ten entries go in and d8 and d9 are lost: once the list is full the newcomers are dropped, not
  // the oldest.
  for (int i = 0; i < 10; ++i) push_capture_diagnostic("d" + std::to_string(i));
  EXPECT_EQ(drain_capture_diagnostics(), "d0; d1; d2; d3; d4; d5; d6; d7");
  EXPECT_FALSE(drain_capture_diagnostics());
}

namespace {

// Fills all four bytes of every pixel with v, so a frame made with 0 is black and the first byte
// is enough to tell which frame came back.
CaptureFrame frame_of(uint32_t w, uint32_t h, uint8_t v) {
  CaptureFrame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(size_t(w) * h * 4, v);
  return f;
}

// A path that answers with a fixed frame or error and counts its calls.
struct Path {
  // When set, the frame wins and error is ignored; reset it to make the path fail.
  std::optional<CaptureFrame> frame;
  std::string error = "unset";
  int calls = 0;
  // The returned function holds a pointer to this Path, so the Path must stay in place and outlive
  // it. In return, a test can change frame or error between calls without building the function
  // again. The rectangle asked for is ignored, so a test must give the frame the matching size
  // itself.
  CaptureFn fn() {
    return [this](int32_t, int32_t, uint32_t, uint32_t) -> Result<CaptureFrame> {
      ++calls;
      if (frame) return *frame;
      return vorelin::err(error);
    };
  }
};

}  // namespace

TEST(CaptureRect, WorkerFirstThenThePlainCopy) {
  const auto bright = frame_of(4, 4, 200), dark = frame_of(4, 4, 0), other = frame_of(4, 4, 90);
  struct Case {
    const char* what;
    // No frame here or in plain means that path fails with the error text set in the loop.
    std::optional<CaptureFrame> worker;
    std::optional<CaptureFrame> plain;
    int plain_calls;
    std::optional<uint8_t> pixel;  // the frame's first byte; nothing for a failure
    std::string error;
  };
  // Only a worker frame that is not black is accepted without a second try. With a black worker
  // frame (bytes 0) and a plain copy of 90, the plain copy is called once and its first byte, 90,
  // is expected. If the plain copy then fails, the black frame is still returned as a success;
  // refusing black frames is left to rt_capture_with. An error needs both paths to fail, and it
  // names both causes.
  const Case cases[] = {
      {"worker frame", bright, other, 0, 200, ""},
      {"worker black, plain copy sees more", dark, other, 1, 90, ""},
      {"worker black, plain copy fails: the black frame", dark, std::nullopt, 1, 0, ""},
      {"worker black, plain copy black too", dark, dark, 1, 0, ""},
      {"worker fails, plain copy works", std::nullopt, other, 1, 90, ""},
      {"both fail", std::nullopt, std::nullopt, 1, std::nullopt, "CAPTURE_DXGI 抓屏线程无响应 | BITBLT 连接屏幕失败"},
  };
  for (auto& c : cases) {
    // Fresh paths for each case, so the call counts start at zero.
    Path worker, plain;
    worker.frame = c.worker;
    worker.error = "抓屏线程无响应";
    plain.frame = c.plain;
    plain.error = "连接屏幕失败";
    auto r = capture_rect_with(CapturePaths{worker.fn(), plain.fn()}, 10, 10, 4, 4);
    EXPECT_EQ(worker.calls, 1) << c.what;
    EXPECT_EQ(plain.calls, c.plain_calls) << c.what;
    if (c.pixel) {
      // Asserted because the next line reads through the result.
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->pixels[0], *c.pixel) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(CaptureRect, SizesThatAreNotPositiveAsSignedSkipTheWorker) {
  Path worker, plain;
  worker.frame = frame_of(1, 1, 200);
  plain.error = "抓屏区域尺寸异常";
  // 0x80000000 read as a signed 32-bit number is -2147483648, so the worker is passed over
  // although it has a frame ready. The error then carries the plain copy's cause alone, under
  // CAPTURE_BITBLT, with no DXGI part.
  auto r = capture_rect_with(CapturePaths{worker.fn(), plain.fn()}, 0, 0, 0x80000000u, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CAPTURE_BITBLT 抓屏区域尺寸异常");
  EXPECT_EQ(worker.calls, 0);
  // The real plain copy gives the same text for a zero width, which keeps the faked error above
  // true to it.
  EXPECT_EQ(capture_rect_gdi(0, 0, 0, 5).error(), "抓屏区域尺寸异常");
}

// The diagnostics list outlives a single test, so it is drained on both sides: a leftover entry
// would turn up in the next successful reply's diag and break the checks on it.
class RtCapture : public ::testing::Test {
 protected:
  void SetUp() override { (void)drain_capture_diagnostics(); }
  void TearDown() override { (void)drain_capture_diagnostics(); }
  Path worker, plain;
  // Bound to the members, so later changes to worker and plain show up in the next capture.
  CapturePaths paths() { return CapturePaths{worker.fn(), plain.fn()}; }
};

TEST_F(RtCapture, RepliesWithHashPngSizeAndTime) {
  CaptureFrame f = frame_of(8, 2, 0);
  // Paints the left four of the eight columns white in both rows; (y * 8 + x) * 4 is a pixel's
  // byte offset. A frame with two different halves gives a hash with a known beginning, 00 and
  // then ff, where an even frame would not tell the sides apart.
  for (uint32_t x = 0; x < 4; ++x)
    for (uint32_t y = 0; y < 2; ++y) std::fill_n(&f.pixels[(y * 8 + x) * 4], 4, uint8_t(255));
  worker.frame = f;
  auto r = rt_capture_with(paths(), RtRect{5, 6, 8, 2});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->hash, average_hash(f.pixels.data(), f.pixels.size(), 8, 2));
  EXPECT_EQ(r->hash.substr(0, 4), "00ff");
  EXPECT_EQ(r->png_base64, *encode_frame_png_base64(f.pixels.data(), f.pixels.size(), 8, 2));
  EXPECT_EQ(r->w, 8u);
  EXPECT_EQ(r->h, 2u);
  EXPECT_LT(r->ms, 1000u);
  EXPECT_FALSE(r->diag);
  Json j = serialize_capture_result(*r);
  std::vector<std::string> keys;
  // The order of the keys is part of the check, and diag is left out altogether when there is
  // nothing to report.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "png_base64", "w", "h", "ms"}));
}

TEST_F(RtCapture, AnUnchangedFrameOfTheSameRectangleTakesTheKeptHashAndPng) {
  // Frames with one generation promise the same pixels; these two differ only to show which one was encoded.
  CaptureFrame a = frame_of(8, 4, 200), b = frame_of(8, 4, 90);
  auto png_of = [](const CaptureFrame& f) { return *encode_frame_png_base64(f.pixels.data(), f.pixels.size(), 8, 4); };
  // Lives across all the steps, so each step's outcome depends on the ones before it and the rows
  // cannot be reordered freely.
  EncodedFrameCache cache;
  struct Step {
    const CaptureFrame* frame;
    uint64_t generation;
    RtRect rect;
    const CaptureFrame* encoded;  // whose PNG the reply carries
  };
  const RtRect r{0, 0, 8, 4}, elsewhere{8, 0, 8, 4};
  // The kept result is reused only when both the generation and the rectangle match. Step 2 hands
  // in b but gets a's PNG, because generation 5 and the rectangle are unchanged. Step 4 repeats
  // generation 6 but moves x from 0 to 8, so it encodes anew although the size is the same.
  // Generation 0 never matches, not even itself: the last two steps agree in both values and still
  // encode their own frames.
  const Step steps[] = {
      {&a, 5, r, &a},
      {&b, 5, r, &a},          // kept
      {&b, 6, r, &b},          // a new generation
      {&a, 6, elsewhere, &a},  // another rectangle
      {&b, 0, elsewhere, &b},  // the plain copy promises nothing
      {&a, 0, elsewhere, &a},
  };
  for (const Step& s : steps) {
    // A copy, so that setting the generation leaves a and b as they were for later steps.
    CaptureFrame f = *s.frame;
    f.generation = s.generation;
    worker.frame = f;
    auto reply = rt_capture_with(paths(), s.rect, &cache);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->png_base64, png_of(*s.encoded)) << "generation " << s.generation;
    // Hash and PNG must come from the same frame; a kept PNG with a fresh hash would describe two
    // different pictures.
    EXPECT_EQ(reply->hash, average_hash(s.encoded->pixels.data(), s.encoded->pixels.size(), 8, 4));
  }
}

TEST_F(RtCapture, HandsOverTheDiagnosticsOnceAndOnlyOnSuccess) {
  worker.frame = frame_of(4, 4, 0);  // black
  plain.error = "x";
  push_capture_diagnostic("dxgi reuse=1 age=5ms");
  // The worker's black frame survives the failed plain copy and is refused only here, as
  // CAPTURE_BLACK. The failure must leave the list undrained, since an error reply has no place to
  // carry the entry.
  EXPECT_EQ(rt_capture_with(paths(), RtRect{0, 0, 4, 4}).error(), "CAPTURE_BLACK");

  worker.frame = frame_of(4, 4, 120);
  push_capture_diagnostic("dxgi re-enabled");
  auto r = rt_capture_with(paths(), RtRect{0, 0, 4, 4});
  ASSERT_TRUE(r);
  // The entry from before the failed capture comes first, joined to the newer one, so nothing was
  // lost in between.
  EXPECT_EQ(r->diag, "dxgi reuse=1 age=5ms; dxgi re-enabled");
  Json j = serialize_capture_result(*r);
  EXPECT_EQ(j.back(), "dxgi reuse=1 age=5ms; dxgi re-enabled");
  EXPECT_EQ(std::prev(j.end()).key(), "diag");

  // The success above emptied the list, so the same capture now has no diag.
  auto again = rt_capture_with(paths(), RtRect{0, 0, 4, 4});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->diag);
  EXPECT_FALSE(serialize_capture_result(*again).contains("diag"));
}

TEST_F(RtCapture, RefusesBeforeCapturing) {
  worker.frame = frame_of(4, 4, 120);
  // -40000 lies below the -32768 limit. The frame on offer would make either capture succeed, so
  // the error and the call count of 0 show that the check runs first.
  EXPECT_EQ(rt_capture_with(paths(), RtRect{-40000, 0, 10, 10}).error(), "RECT_INVALID");
  EXPECT_EQ(rt_capture_with(paths(), RtRect{0, 0, 0, 10}).error(), "RECT_INVALID");
  EXPECT_EQ(worker.calls, 0);
  // From here both paths fail, and the combined error has to pass through rt_capture_with
  // unchanged.
  worker.frame.reset();
  worker.error = "DXGI 暂停中";
  plain.error = "抓屏失败（XGetImage）: BadMatch";
  EXPECT_EQ(rt_capture_with(paths(), RtRect{0, 0, 4, 4}).error(),
            "CAPTURE_DXGI DXGI 暂停中 | BITBLT 抓屏失败（XGetImage）: BadMatch");
}

namespace {

// Stands in for the overlay windows, keyed by slot number. Every action goes into one log, so the
// tests can compare the exact order of hiding, settling, showing and excluding, while visible
// tells what a capture would see at that moment.
struct FakeOverlays : QuietOverlays {
  struct Win {
    std::optional<WindowBox> box;  // nothing: its position cannot be read
    bool hide_ok = true, show_ok = true;
    bool visible = true;
  };
  std::map<uint32_t, Win> wins;
  std::vector<std::string> log;
  bool recording_on = false;

  // Looks without inserting. The other methods use wins[s], which would create a default window
  // for an unknown slot, so a slot has to be checked here before they are called.
  bool exists(uint32_t s) override { return wins.count(s) > 0; }
  std::optional<WindowBox> bounds(uint32_t s) override { return wins[s].box; }
  bool hide(uint32_t s) override {
    // Logged before the outcome is decided, so a refused attempt shows in the log too.
    log.push_back("hide " + std::to_string(s));
    if (!wins[s].hide_ok) return false;
    wins[s].visible = false;
    return true;
  }
  bool show(uint32_t s) override {
    log.push_back("show " + std::to_string(s));
    if (!wins[s].show_ok) return false;
    wins[s].visible = true;
    return true;
  }
  void exclude(uint32_t s) override { log.push_back("exclude " + std::to_string(s)); }
  void settle() override { log.push_back("settle"); }
  bool recording() override { return recording_on; }
};

CaptureResult some_result() {
  CaptureResult r;
  r.hash = std::string(64, 'f');
  r.png_base64 = "iVBO";
  r.w = 10;
  r.h = 10;
  r.ms = 3;
  return r;
}

}  // namespace

TEST(QuietCapture, NothingToHide) {
  FakeOverlays o;
  int shots = 0;
  auto r = capture_quiet(RtRect{0, 0, 10, 10}, o, [&]() -> Result<CaptureResult> {
    ++shots;
    return some_result();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shots, 1);
  // A settle would have been logged, so an empty log also means that no waiting was asked for.
  EXPECT_TRUE(o.log.empty());  // no sleep either
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "png_base64", "w", "h", "ms", "restored"}));
  // With nothing hidden there is nothing that could fail to come back, so restored is true.
  EXPECT_EQ((*r)["restored"], true);
}

TEST(QuietCapture, HidesOverlaysThatMayShowAndBringsThemBack) {
  FakeOverlays o;
  // The region covers 40 to 100 on both axes. This window covers 0 to 50 and shares 40 to 50 with
  // it. Slot 2 starts at x = 100, exactly where the region ends, and since its rows do overlap it
  // is the excluded edge alone that keeps it apart. Slot 3 does not exist and must leave no trace
  // in the log.
  o.wins[0].box = WindowBox{0, 0, 50, 50};      // overlaps
  o.wins[1].box = WindowBox{500, 500, 50, 50};  // elsewhere: left alone
  o.wins[2].box = WindowBox{100, 0, 50, 50};    // touches the right edge only: apart
  o.wins[4].box = std::nullopt;                 // unreadable: hidden to be safe
  bool hidden_during_shot = false;
  auto r = capture_quiet(RtRect{40, 40, 60, 60}, o, [&]() -> Result<CaptureResult> {
    // Sampled inside the capture, because by the time capture_quiet returns the windows are
    // visible again.
    hidden_during_shot = !o.wins[0].visible && !o.wins[4].visible && o.wins[1].visible;
    return some_result();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(hidden_during_shot);
  // All hiding comes before a single settle, so several overlays cost one wait. Each window is
  // then shown and at once excluded from capture again, before the next one is touched.
  EXPECT_EQ(o.log,
            (std::vector<std::string>{"hide 0", "hide 4", "settle", "show 0", "exclude 0", "show 4", "exclude 4"}));
  EXPECT_EQ((*r)["restored"], true);
}

TEST(QuietCapture, ReportsAFailedShowAndRestoresAfterAFailedCapture) {
  FakeOverlays o;
  o.wins[3].box = WindowBox{0, 0, 50, 50};
  o.wins[3].show_ok = false;
  auto r = capture_quiet(RtRect{0, 0, 10, 10}, o, [] { return Result<CaptureResult>(some_result()); });
  ASSERT_TRUE(r);
  // The picture itself is good, so a window that did not come back is reported in the reply and
  // does not turn it into an error.
  EXPECT_EQ((*r)["restored"], false);
  EXPECT_EQ(o.log.back(), "exclude 3");  // excluded again even though the show failed

  FakeOverlays o2;
  o2.wins[0].box = WindowBox{0, 0, 50, 50};
  auto failed =
      capture_quiet(RtRect{0, 0, 10, 10}, o2, [] { return Result<CaptureResult>(vorelin::err("CAPTURE_BLACK")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CAPTURE_BLACK");
  // The overlay is brought back on the error path as well, and the capture's own error is what the
  // caller gets.
  EXPECT_TRUE(o2.wins[0].visible);
}

TEST(QuietCapture, RecordingKeepsThemVisibleToCaptureAndBadRectsTouchNothing) {
  FakeOverlays o;
  o.recording_on = true;
  o.wins[0].box = WindowBox{0, 0, 50, 50};
  ASSERT_TRUE(capture_quiet(RtRect{0, 0, 10, 10}, o, [] { return Result<CaptureResult>(some_result()); }));
  // No "exclude 0" after the show: while a recording runs, the overlay is left for the recording
  // to see.
  EXPECT_EQ(o.log, (std::vector<std::string>{"hide 0", "settle", "show 0"}));

  FakeOverlays o2;
  o2.wins[0].box = WindowBox{0, 0, 50, 50};
  int shots = 0;
  // The zero width is refused before any overlay is hidden, so neither the capture nor the log
  // sees anything.
  auto r = capture_quiet(RtRect{0, 0, 0, 10}, o2, [&] {
    ++shots;
    return Result<CaptureResult>(some_result());
  });
  EXPECT_EQ(r.error(), "RECT_INVALID");
  EXPECT_EQ(shots, 0);
  EXPECT_TRUE(o2.log.empty());
}

TEST(SerialThreadCall, TimesOutDropsAndRunsInOrder) {
  SerialThread t;
  std::vector<int> order;
  // call blocks until the job has answered or the time is up, so the jobs may use locals such as
  // order by reference as long as they finish in time.
  auto a = t.call<int>(
      [&] {
        order.push_back(1);
        return 1;
      },
      std::chrono::seconds(2));
  auto b = t.call<int>(
      [&] {
        order.push_back(2);
        return 2;
      },
      std::chrono::seconds(2));
  // std::get throws if the call ended in a Failure, which fails the test.
  EXPECT_EQ(std::get<int>(a), 1);
  EXPECT_EQ(std::get<int>(b), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // The exception stays on the other thread; the caller sees it as Dropped.
  auto thrown = t.call<int>([]() -> int { throw std::runtime_error("x"); }, std::chrono::seconds(2));
  EXPECT_EQ(std::get<SerialThread::Failure>(thrown), SerialThread::Failure::Dropped);

  auto start = std::chrono::steady_clock::now();
  // The job sleeps well past the 100 ms limit and goes on running after call has given up, so it
  // captures nothing from this function.
  auto slow = t.call<int>(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return 3;
      },
      std::chrono::milliseconds(100));
  EXPECT_EQ(std::get<SerialThread::Failure>(slow), SerialThread::Failure::TimedOut);
  // 400 ms lies between the 100 ms limit and the 600 ms job, so passing means that the caller did
  // not wait for the job to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}
