// The capture worker's rules (monitor choice, image reuse, pause after a
// failed set-up, rebuild after lost access, diagnostics) against a fake
// display whose pixels tell where and when they were grabbed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_frame.h"
#include "capture/dxgi_grab.h"

using namespace capture;
using platform::ImageView;
using platform::PixelLayout;
using platform::ScreenArea;
using platform::ScreenChanges;
using vorelin::Result;

namespace {

// The fake display. A grabbed pixel at screen (sx, sy) reads, in memory
// order, B = the grab's number, G = sx mod 256, R = sy mod 256, X = 0.
struct FakeScreen {
  std::vector<ScreenArea> monitors;
  PixelLayout layout;
  std::optional<std::string> connect_error;
  std::optional<std::string> open_error;
  std::vector<std::string> grab_errors;  // the next grabs fail with these, in order
  ScreenChanges changes{false, {}};      // what the next take_changes reports
  std::chrono::milliseconds grab_delay{0};
  bool repaint = false;  // what hide_excluded answers
  int connects = 0, opens = 0, grabs = 0, hides = 0;
  std::vector<ScreenArea> parts;  // the parts read, in order
};

class FakeImage : public platform::MonitorImage {
 public:
  FakeImage(std::shared_ptr<FakeScreen> s, ScreenArea a) : s_(std::move(s)), area_(a) {
    px_.resize(size_t(a.width) * a.height * 4);
  }
  const ScreenArea& area() const override { return area_; }
  const PixelLayout& layout() const override { return s_->layout; }
  Result<ImageView> grab() override {
    if (s_->grab_delay.count()) std::this_thread::sleep_for(s_->grab_delay);
    if (!s_->grab_errors.empty()) {
      std::string e = s_->grab_errors.front();
      s_->grab_errors.erase(s_->grab_errors.begin());
      return vorelin::err(e);
    }
    paint(area_);
    return ImageView{px_.data(), area_.width, area_.height, size_t(area_.width) * 4, s_->layout};
  }
  Result<ImageView> grab_part(const ScreenArea& part) override {
    s_->parts.push_back(part);
    paint(part);
    return ImageView{px_.data(), area_.width, area_.height, size_t(area_.width) * 4, s_->layout};
  }

 private:
  // Paints `part` of the screen (inside the monitor) as the next grab sees it.
  void paint(const ScreenArea& part) {
    uint8_t n = uint8_t(++s_->grabs);
    for (int32_t y = part.top; y < part.top + int32_t(part.height); ++y)
      for (int32_t x = part.left; x < part.left + int32_t(part.width); ++x) {
        uint8_t* p = &px_[(size_t(y - area_.top) * area_.width + size_t(x - area_.left)) * 4];
        p[0] = n;
        p[1] = uint8_t(x);
        p[2] = uint8_t(y);
        p[3] = 0;
      }
  }

  std::shared_ptr<FakeScreen> s_;
  ScreenArea area_;
  std::vector<uint8_t> px_;
};

class FakeConnection : public platform::ScreenConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
  Result<std::vector<ScreenArea>> monitors() override { return s_->monitors; }
  Result<std::unique_ptr<platform::MonitorImage>> open_monitor(const ScreenArea& a) override {
    ++s_->opens;
    if (s_->open_error) return vorelin::err(*s_->open_error);
    return std::unique_ptr<platform::MonitorImage>(new FakeImage(s_, a));
  }
  ScreenChanges take_changes() override {
    ScreenChanges c = s_->changes;
    s_->changes = ScreenChanges{false, {}};
    return c;
  }
  bool hide_excluded(uint8_t* bgra, int32_t, int32_t, uint32_t, uint32_t) override {
    ++s_->hides;
    (void)bgra;
    return s_->repaint;
  }

 private:
  std::shared_ptr<FakeScreen> s_;
};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)drain_capture_diagnostics();
    screen = std::make_shared<FakeScreen>();
    screen->monitors = {{0, 0, 1920, 1080}};
    env.connect = [s = screen]() -> Result<std::unique_ptr<platform::ScreenConnection>> {
      ++s->connects;
      if (s->connect_error) return vorelin::err(*s->connect_error);
      return std::unique_ptr<platform::ScreenConnection>(new FakeConnection(s));
    };
    env.now = [this] { return t0 + elapsed; };
  }
  void TearDown() override { (void)drain_capture_diagnostics(); }

  Result<CaptureFrame> request(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return serve_capture_request(state, env, x, y, w, h);
  }
  std::string diag() { return drain_capture_diagnostics().value_or(""); }

  std::shared_ptr<FakeScreen> screen;
  WorkerEnv env;
  WorkerState state;
  Clock::time_point t0 = Clock::now();
  Clock::duration elapsed{};
};

// B, G, R, A of the frame's pixel at (x, y).
std::array<int, 4> at(const CaptureFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = &f.pixels[(size_t(y) * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST_F(Worker, CropsTheRectangleOutOfItsMonitor) {
  auto f = request(300, 200, 40, 30);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->width, 40u);
  EXPECT_EQ(f->height, 30u);
  EXPECT_EQ(f->pixels.size(), 40u * 30 * 4);
  EXPECT_EQ(at(*f, 0, 0), (std::array<int, 4>{1, 300 % 256, 200, 255}));
  EXPECT_EQ(at(*f, 39, 29), (std::array<int, 4>{1, 339 % 256, 229, 255}));
  EXPECT_EQ(screen->connects, 1);
  EXPECT_EQ(screen->opens, 1);
  EXPECT_EQ(screen->hides, 1);  // excluded windows are painted over on every frame
  EXPECT_EQ(diag(), "");

  // Exactly the whole monitor.
  screen->changes = ScreenChanges{};
  auto full = request(0, 0, 1920, 1080);
  ASSERT_TRUE(full);
  EXPECT_EQ(at(*full, 1919, 1079), (std::array<int, 4>{2, 1919 % 256, 1079 % 256, 255}));
  EXPECT_EQ(screen->opens, 1);  // same monitor: the image is kept
}

TEST_F(Worker, ReusesTheLastFrameWhileTheScreenIsUnchanged) {
  ASSERT_TRUE(request(0, 0, 10, 10));
  elapsed += std::chrono::milliseconds(25);
  auto second = request(5, 5, 10, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(screen->grabs, 1);
  EXPECT_EQ(at(*second, 0, 0)[0], 1);  // pixels of the first grab
  elapsed += std::chrono::milliseconds(10);
  ASSERT_TRUE(request(0, 0, 10, 10));
  // Each reuse refreshes the time, so the age is the time since the last request.
  EXPECT_EQ(diag(), "dxgi reuse=1 age=25ms; dxgi reuse=1 age=10ms");

  // A change off the monitor keeps the frame; nothing known about the changes: grab again.
  screen->changes = ScreenChanges{false, {{5000, 0, 10, 10}}};
  ASSERT_TRUE(request(0, 0, 10, 10));
  EXPECT_EQ(screen->grabs, 1);
  screen->changes = ScreenChanges{};
  auto changed = request(0, 0, 10, 10);
  ASSERT_TRUE(changed);
  EXPECT_EQ(screen->grabs, 2);
  EXPECT_EQ(at(*changed, 0, 0)[0], 2);
  EXPECT_EQ(diag(), "dxgi reuse=1 age=0ms");
  EXPECT_TRUE(screen->parts.empty());
}

TEST_F(Worker, ReadsOnlyTheChangedPartsARequestShowsAndNamesTheFrameByThem) {
  auto first = request(0, 0, 100, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  // Two changes on the monitor, one of them inside the rectangle (and sticking out of the monitor).
  screen->changes = ScreenChanges{false, {{90, 90, 20, 20}, {1900, 1070, 50, 50}}};
  auto f = request(0, 0, 100, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(screen->grabs, 2);
  EXPECT_EQ(screen->parts, (std::vector<ScreenArea>{{90, 90, 20, 20}}));
  EXPECT_EQ(at(*f, 95, 95)[0], 2);  // read again
  EXPECT_EQ(at(*f, 89, 89)[0], 1);  // kept from the first grab
  EXPECT_EQ(f->generation, 2u);

  // The same rectangle with nothing read: the same generation; the other change waits, clipped to the monitor,
  // for a request that shows it.
  auto same = request(0, 0, 100, 100);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->generation, 2u);
  EXPECT_EQ(screen->grabs, 2);
  auto corner = request(1800, 1000, 120, 80);
  ASSERT_TRUE(corner);
  EXPECT_EQ(screen->parts.back(), (ScreenArea{1900, 1070, 20, 10}));
  EXPECT_EQ(at(*corner, 119, 79)[0], 3);
  EXPECT_EQ(corner->generation, 3u);

  // A part changed again and again outside every request stays one part.
  for (int i = 0; i < 2 * int(kMaxDirtyParts); ++i) {
    screen->changes = ScreenChanges{false, {{1000 + i % 3, 500, 40, 40}}};
    ASSERT_TRUE(request(0, 0, 10, 10));
  }
  EXPECT_EQ(screen->grabs, 3);
  ASSERT_TRUE(request(990, 490, 60, 60));
  EXPECT_EQ(screen->parts.back(), (ScreenArea{1000, 500, 42, 40}));
  EXPECT_EQ(screen->grabs, 4);
  (void)diag();

  // Past the limit of remembered parts the monitor is grabbed whole.
  ScreenChanges many{false, {}};
  for (int i = 0; i <= int(kMaxDirtyParts); ++i) many.areas.push_back({i * 10, 0, 5, 5});
  screen->changes = many;
  ASSERT_TRUE(request(0, 0, 10, 10));
  EXPECT_EQ(screen->parts.size(), 3u);
  EXPECT_EQ(screen->grabs, 5);

  // A frame whose excluded windows were painted over shares its generation with no other.
  auto before = request(0, 0, 10, 10);
  screen->repaint = true;
  auto a = request(0, 0, 10, 10), b = request(0, 0, 10, 10);
  screen->repaint = false;
  auto c = request(0, 0, 10, 10), d = request(0, 0, 10, 10);
  ASSERT_TRUE(before && a && b && c && d);
  std::vector<uint64_t> gens{before->generation, a->generation, b->generation, c->generation, d->generation};
  EXPECT_EQ(std::set<uint64_t>(gens.begin(), gens.end() - 1).size(), 4u);
  EXPECT_EQ(c->generation, d->generation);
  EXPECT_EQ(screen->grabs, 5);
}

TEST_F(Worker, PausesSixtySecondsAfterAFailedSetUp) {
  screen->open_error = "XShmAttach: BadAccess";
  auto f = request(0, 0, 10, 10);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "XShmAttach: BadAccess");
  EXPECT_EQ(diag(), "dxgi disabled 60s reason=XShmAttach: BadAccess");
  EXPECT_TRUE(state.duplications.empty());

  elapsed += std::chrono::seconds(59);
  screen->open_error.reset();
  auto paused = request(0, 0, 10, 10);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "DXGI 暂停中");
  EXPECT_EQ(screen->opens, 1);  // the monitors were not touched
  EXPECT_EQ(diag(), "");

  elapsed += std::chrono::seconds(1);
  ASSERT_TRUE(request(0, 0, 10, 10));
  EXPECT_EQ(screen->opens, 2);
  EXPECT_EQ(diag(), "dxgi re-enabled");
}

TEST_F(Worker, AFailedConnectionPausesToo) {
  screen->connect_error = "打开显示 :9 失败";
  auto f = request(0, 0, 10, 10);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "打开显示 :9 失败");
  EXPECT_EQ(diag(), "dxgi disabled 60s reason=打开显示 :9 失败");
  EXPECT_EQ(request(0, 0, 10, 10).error(), "DXGI 暂停中");
  EXPECT_EQ(screen->connects, 1);
  screen->connect_error.reset();
  elapsed += std::chrono::seconds(61);
  EXPECT_TRUE(request(0, 0, 10, 10));
  EXPECT_EQ(screen->connects, 2);
}

TEST_F(Worker, ChoosesAtMostTwoMonitors) {
  screen->monitors = {{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100}, {0, 100, 0, 100}};
  EXPECT_EQ(request(50, 10, 200, 10).error(), "CAPTURE_TOO_MANY_OUTPUTS");
  EXPECT_EQ(request(400, 400, 10, 10).error(), "未匹配到显示器");
  // The empty monitor at (0, 100) is never chosen.
  EXPECT_EQ(request(0, 100, 10, 10).error(), "未匹配到显示器");
  EXPECT_EQ(screen->opens, 0);
  EXPECT_TRUE(request(90, 10, 20, 10));
  EXPECT_EQ(state.duplications.size(), 2u);
}

TEST_F(Worker, StitchesAcrossMonitorsWithZeroBytesInTheGap) {
  // Two monitors of different heights: the rectangle's lower right lies on neither.
  screen->monitors = {{0, 0, 100, 100}, {100, 0, 100, 50}};
  auto f = request(90, 40, 20, 20);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->width, 20u);
  EXPECT_EQ(f->height, 20u);
  EXPECT_EQ(at(*f, 0, 0), (std::array<int, 4>{1, 90, 40, 255}));    // first monitor
  EXPECT_EQ(at(*f, 15, 5), (std::array<int, 4>{2, 105, 45, 255}));  // second monitor
  EXPECT_EQ(at(*f, 15, 15), (std::array<int, 4>{0, 0, 0, 0}));      // the gap
  EXPECT_EQ(at(*f, 9, 19), (std::array<int, 4>{1, 99, 59, 255}));
}

TEST_F(Worker, ARectangleStickingOutOfItsOnlyMonitorHasAZeroBand) {
  screen->monitors = {{0, 0, 1920, 1080}};
  auto f = request(1900, 1070, 40, 20);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->width, 40u);
  EXPECT_EQ(at(*f, 19, 9), (std::array<int, 4>{1, 1919 % 256, 1079 % 256, 255}));
  EXPECT_EQ(at(*f, 20, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(*f, 0, 10), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST_F(Worker, RebuildsWhenTheRequestedMonitorsChange) {
  screen->monitors = {{0, 0, 100, 100}, {100, 0, 100, 100}};
  ASSERT_TRUE(request(0, 0, 10, 10));
  ASSERT_TRUE(request(10, 10, 10, 10));
  EXPECT_EQ(screen->opens, 1);
  ASSERT_TRUE(request(150, 0, 10, 10));
  ASSERT_TRUE(request(0, 0, 10, 10));
  EXPECT_EQ(screen->opens, 3);  // only the last request's monitors are kept
}

TEST_F(Worker, LostAccessRebuildsOnce) {
  screen->grab_errors = {"ACCESS_LOST_REBUILD"};
  auto f = request(0, 0, 10, 10);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(screen->opens, 2);

  screen->changes = ScreenChanges{};
  screen->grab_errors = {"ACCESS_LOST_REBUILD", "ACCESS_LOST_REBUILD"};
  auto twice = request(0, 0, 10, 10);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "ACCESS_LOST_REBUILD");
  EXPECT_EQ(screen->opens, 3);

  // Other grab failures go back as they are, without a pause.
  screen->grab_errors = {"XShmGetImage: BadDrawable"};
  EXPECT_EQ(request(0, 0, 10, 10).error(), "XShmGetImage: BadDrawable");
  EXPECT_TRUE(request(0, 0, 10, 10));
}

TEST_F(Worker, RefusesPixelLayoutsItCannotRead) {
  screen->layout.bits_per_pixel = 8;
  EXPECT_EQ(request(0, 0, 10, 10).error(), "CAPTURE_FORMAT_UNSUPPORTED 8");
  EXPECT_EQ(request(0, 0, 10, 10).error(), "CAPTURE_FORMAT_UNSUPPORTED 8");
  EXPECT_EQ(screen->opens, 1);  // the images are kept
  EXPECT_EQ(diag(), "");        // and nothing pauses
}

TEST_F(Worker, ConvertsTenBitPixels) {
  // x2r10g10b10: red in bits 20-29, green 10-19, blue 0-9.
  screen->layout = PixelLayout{32, 0x3ff00000, 0x000ffc00, 0x000003ff, false};
  auto f = request(0, 0, 4, 4);
  ASSERT_TRUE(f);
  EXPECT_EQ(at(*f, 0, 0)[3], 255);
}

TEST(CropFrame, ClipsToTheImageAndRefusesOffsetsOutside) {
  std::vector<uint8_t> px(4 * 3 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = uint8_t(i / 4);
  ImageView v{px.data(), 4, 3, 16, PixelLayout{}};
  auto c = crop_frame(v, 2, 1, 5, 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 2u);
  EXPECT_EQ(c->height, 2u);
  EXPECT_EQ(c->pixels[0], 6);    // pixel (2, 1)
  EXPECT_EQ(c->pixels[12], 11);  // pixel (3, 2)
  EXPECT_EQ(crop_frame(v, 4, 0, 1, 1).error(), "裁切区域越界");
  EXPECT_EQ(crop_frame(v, 0, 3, 1, 1).error(), "裁切区域越界");
}

TEST(CaptureWorkerThread, AHungGrabCostsTheCallerItsLimitOnce) {
  auto screen = std::make_shared<FakeScreen>();
  screen->monitors = {{0, 0, 100, 100}};
  screen->grab_delay = std::chrono::milliseconds(1500);
  WorkerEnv env;
  env.connect = [screen]() -> Result<std::unique_ptr<platform::ScreenConnection>> {
    return std::unique_ptr<platform::ScreenConnection>(new FakeConnection(screen));
  };
  CaptureWorker worker(env, std::chrono::milliseconds(200));

  auto t = Clock::now();
  auto first = worker.request(0, 0, 10, 10);
  auto took = Clock::now() - t;
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "抓屏线程无响应");
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(1000));

  // Still stuck: the next caller is told at once, and nothing queues up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t = Clock::now();
  EXPECT_EQ(worker.request(0, 0, 10, 10).error(), "抓屏线程无响应");
  EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(50));

  // Once the grab returns, the worker serves again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  screen->grab_delay = std::chrono::milliseconds(0);
  screen->changes = ScreenChanges{};
  auto later = worker.request(0, 0, 10, 10);
  EXPECT_TRUE(later) << later.error();
  (void)drain_capture_diagnostics();
}
