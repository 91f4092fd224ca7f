/*
 * Reads a screen rectangle and turns it into a hash and a base64 PNG. rt_capture gets its pixels
 * through capture_rect_with, which asks the worker first and turns to the plain copy when that
 * fails or comes back black. A one-entry cache shared by the rt_capture calls spares the hashing
 * and encoding of an unchanged frame. capture_quiet wraps a capture: it hides overlapping
 * overlays, waits, captures, and shows them again before it looks at the outcome.
 */
#include "capture/region_capture.h"

#include <new>
#include <thread>

#include "capture/dxgi_grab.h"
#include "capture/frame_codec.h"
#include "capture/serial_thread.h"
#include "common/text.h"
#include "platform/screen_capture.h"
#include "realtime/capture_exclusion.h"

namespace capture {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::Result;

Json serialize_capture_result(CaptureResult r) {
  Json j = Json::object();
  j["hash"] = std::move(r.hash);
  j["png_base64"] = std::move(r.png_base64);
  j["w"] = r.w;
  j["h"] = r.h;
  j["ms"] = r.ms;
  if (r.diag) j["diag"] = *r.diag;
  return j;
}

CapturePaths default_capture_paths() { return CapturePaths{request_dxgi_capture, capture_rect_gdi}; }

namespace {

bool black(const CaptureFrame& f) { return is_black_frame(f.pixels.data(), f.pixels.size()); }

}  // namespace

// Sizes are judged as signed, so 0 and values such as 0xFFFFFFFF (-1) never reach the worker. The
// plain path alone answers them; with the default paths that is a refusal, returned with the
// prefix CAPTURE_BITBLT.
Result<CaptureFrame> capture_rect_with(const CapturePaths& paths, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  if (int32_t(w) <= 0 || int32_t(h) <= 0) {
    auto plain = paths.plain(x, y, w, h);
    if (!plain) return err(fill("CAPTURE_BITBLT {}", plain.error()));
    return plain;
  }
  auto fast = paths.worker(x, y, w, h);
  if (fast && !black(*fast)) return fast;
  auto plain = paths.plain(x, y, w, h);
  if (fast) {
    // Black from the worker: the plain copy may see what it could not.
    if (plain && !black(*plain)) return plain;
    // The plain copy failed or is black too. The worker's black frame still counts as a success
    // here; rt_capture_with is what turns it into an error.
    return fast;
  }
  if (plain) return plain;
  return err(fill("CAPTURE_DXGI {} | BITBLT {}", fast.error(), plain.error()));
}

Result<CaptureFrame> capture_rect(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  static const CapturePaths paths = default_capture_paths();
  return capture_rect_with(paths, x, y, w, h);
}

Result<CaptureFrame> capture_rect_gdi(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  if (int32_t(w) <= 0 || int32_t(h) <= 0) return err("抓屏区域尺寸异常");
  // The copy runs on a thread of its own, so that a display that stops
  // answering costs the caller the limit, not its life.
  static SerialThread* copier = new SerialThread();
  // The rectangle is captured by value because the job can outlive this call: after
  // kPlainCopyLimit the caller returns while the copy may still be running.
  auto r = copier->call<Result<platform::PixelBytes>>(
      [x, y, w, h]() -> Result<platform::PixelBytes> {
        try {
          return platform::copy_screen_rect(x, y, w, h);
        } catch (const std::bad_alloc&) {
          return err("创建位图失败");
        }
      },
      kPlainCopyLimit);
  // There are two layers of failure: no Result in r means the copy did not answer in time, a
  // Result holding an error is the copy's own failure.
  auto* pixels = std::get_if<Result<platform::PixelBytes>>(&r);
  if (!pixels) return err("抓屏失败（XGetImage 无响应）");
  if (!*pixels) return pixels->take_error();
  CaptureFrame f;
  f.pixels = std::move(**pixels);
  f.width = w;
  f.height = h;
  return f;
}

std::optional<std::pair<std::string, std::string>> EncodedFrameCache::find(uint64_t generation,
                                                                           const realtime::RtRect& rect) {
  std::lock_guard lock(mu_);
  // Generation 0 misses even on a fresh cache, whose own generation is 0. After keep(7, A),
  // find(7, A) hits, while find(7, B) and find(8, A) miss.
  if (generation == 0 || generation != generation_ || !(rect == rect_)) return std::nullopt;
  return std::make_pair(hash_, png_base64_);
}

void EncodedFrameCache::keep(uint64_t generation, const realtime::RtRect& rect, const std::string& hash,
                             const std::string& png_base64) {
  std::lock_guard lock(mu_);
  generation_ = generation;
  rect_ = rect;
  hash_ = hash;
  png_base64_ = png_base64;
}

Result<CaptureResult> rt_capture_with(const CapturePaths& paths, const realtime::RtRect& rect,
                                      EncodedFrameCache* cache) {
  if (auto ok = validate_rect(rect); !ok) return ok.take_error();
  const auto start = std::chrono::steady_clock::now();
  auto frame = capture_rect_with(paths, rect.x, rect.y, rect.w, rect.h);
  if (!frame) return frame.take_error();
  const auto& px = frame->pixels;
  if (is_black_frame(px.data(), px.size())) return err("CAPTURE_BLACK");
  CaptureResult out;
  if (auto kept = cache ? cache->find(frame->generation, rect) : std::nullopt) {
    out.hash = std::move(kept->first);
    out.png_base64 = std::move(kept->second);
  } else {
    out.hash = average_hash(px.data(), px.size(), frame->width, frame->height);
    auto png = encode_frame_png_base64(px.data(), px.size(), frame->width, frame->height);
    if (!png) return err("CAPTURE_FAILED");
    out.png_base64 = std::move(*png);
    // A frame of generation 0 is not kept: find would never match it, and it would push out an
    // entry that is still usable.
    if (cache && frame->generation) cache->keep(frame->generation, rect, out.hash, out.png_base64);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out.ms = ms < 0 ? 0 : uint64_t(ms);
  out.diag = drain_capture_diagnostics();
  out.w = frame->width;
  out.h = frame->height;
  return out;
}

Result<CaptureResult> rt_capture(realtime::RtRect rect) {
  static const CapturePaths paths = default_capture_paths();
  // LAST_ENCODED: written and read by rt_capture calls, one at a time (the screen lane).
  static EncodedFrameCache* cache = new EncodedFrameCache();
  return rt_capture_with(paths, rect, cache);
}

Result<Json> capture_quiet(const realtime::RtRect& rect, QuietOverlays& overlays,
                           const std::function<Result<CaptureResult>()>& capture) {
  if (auto ok = validate_rect(rect); !ok) return ok.take_error();
  std::vector<uint32_t> hidden;
  for (uint32_t slot = 0; slot < realtime::kOverlaySlots; ++slot) {
    if (!overlays.exists(slot)) continue;
    if (auto b = overlays.bounds(slot)) {
      // The sums are made in 64 bits, so a rectangle near the 32-bit limit does not wrap. Edges
      // that merely touch count as apart: an overlay at left 100 with width 50 stays up for rect.x
      // = 150 and is hidden for 149, if the rows overlap. Without readable bounds the overlay is
      // hidden to be sure.
      bool apart = int64_t(rect.y) >= b->top + b->height || int64_t(rect.x) >= b->left + b->width ||
                   b->left >= int64_t(rect.x) + rect.w || b->top >= int64_t(rect.y) + rect.h;
      if (apart) continue;
    }
    if (overlays.hide(slot)) hidden.push_back(slot);
  }
  if (!hidden.empty()) overlays.settle();
  // A failed capture is held in shot rather than returned at once, because the loop below must
  // first bring back the overlays hidden above.
  auto shot = capture();
  bool restored = true;
  for (uint32_t slot : hidden) {
    // One overlay that does not come back only clears the flag; the loop goes on, so the others
    // are still shown.
    if (!overlays.show(slot)) restored = false;
    if (!overlays.recording()) overlays.exclude(slot);
  }
  if (!shot) return shot.take_error();
  Json j = serialize_capture_result(std::move(*shot));
  j["restored"] = restored;
  return j;
}

namespace {

class HostOverlays : public QuietOverlays {
 public:
  explicit HostOverlays(host::App app) : app_(std::move(app)) {}
  bool exists(uint32_t slot) override { return app_.get_window(label(slot)).has_value(); }
  std::optional<WindowBox> bounds(uint32_t slot) override {
    host::Window w(label(slot));
    auto pos = w.outer_position();
    auto size = w.outer_size();
    if (!pos || !size) return std::nullopt;
    return WindowBox{pos->x, pos->y, size->width, size->height};
  }
  bool hide(uint32_t slot) override { return host::Window(label(slot)).hide().ok(); }
  bool show(uint32_t slot) override { return host::Window(label(slot)).show().ok(); }
  void exclude(uint32_t slot) override { realtime::exclude_from_capture(host::Window(label(slot))); }
  void settle() override {
    // The flush comes before the sleep, so that the 12 ms are not spent with the hide requests
    // still queued.
    host::flush_display();
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  bool recording() override { return realtime::rt_recording.load(); }

 private:
  static std::string label(uint32_t slot) { return fill("realtime-overlay-{}", slot); }
  host::App app_;
};

}  // namespace

Result<Json> rt_capture_quiet(host::App app, realtime::RtRect rect) {
  HostOverlays overlays(std::move(app));
  return capture_quiet(rect, overlays, [&rect] { return rt_capture(rect); });
}

}  // namespace capture
