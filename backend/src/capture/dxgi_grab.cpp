/*
 * Answers requests for screen rectangles from one kept image per monitor, so that unchanged pixels
 * need not be read again. A request becomes a job on the worker's thread, which connects when
 * needed, picks the monitors the rectangle meets and makes their images anew when that choice
 * differs from the last. Reported changes are then noted against each image, the stale parts the
 * rectangle touches are read, and the result is cropped from one monitor or stitched from two.
 * Connection, images, pause and generation live in one state object that passes from job to job. A
 * failed setup starts a pause during which requests fail at once.
 */
#include "capture/dxgi_grab.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "common/text.h"

namespace capture {

using platform::ImageView;
using platform::ScreenArea;
using vorelin::err;
using vorelin::fill;
using vorelin::Result;

namespace {

// Cuts toward zero, so 1999 µs gives 1; a negative span gives 0.
int64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// Right and bottom edges are exclusive: a monitor spanning 0 to 1920 does not meet a rectangle
// starting at x = 1920. The sums are 64-bit because left plus width can exceed 32 bits.
bool intersects(const ScreenArea& a, int64_t x, int64_t y, int64_t w, int64_t h) {
  int64_t right = int64_t(a.left) + a.width, bottom = int64_t(a.top) + a.height;
  return y < bottom && a.top < y + h && x < right && a.left < x + w;
}

// Copies rows of a monitor image into a BGRA buffer with stride `dst_w`.
void copy_rows(const ImageView& src, uint32_t sx, uint32_t sy, uint32_t cw, uint32_t ch, uint8_t* dst, uint32_t dst_w,
               uint32_t dx, uint32_t dy) {
  const size_t bpp = src.layout.bits_per_pixel / 8;
  for (uint32_t r = 0; r < ch; ++r) {
    // Source rows advance by the image's own stride in bytes, which may include padding;
    // destination rows are packed at 4 bytes a pixel.
    const uint8_t* from = src.data + size_t(sy + r) * src.stride + size_t(sx) * bpp;
    uint8_t* to = dst + (size_t(dy + r) * dst_w + dx) * 4;
    platform::convert_to_bgra(from, src.layout, cw, to);
  }
}

// The part of `a` inside `b`; empty when they do not meet.
ScreenArea clip(const ScreenArea& a, const ScreenArea& b) {
  int64_t x0 = std::max<int64_t>(a.left, b.left), y0 = std::max<int64_t>(a.top, b.top);
  int64_t x1 = std::min<int64_t>(int64_t(a.left) + a.width, int64_t(b.left) + b.width);
  int64_t y1 = std::min<int64_t>(int64_t(a.top) + a.height, int64_t(b.top) + b.height);
  // Touching edges count as not meeting. Both sizes are then zero, so callers need to test the
  // width alone.
  if (x1 <= x0 || y1 <= y0) return ScreenArea{};
  return ScreenArea{int32_t(x0), int32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// The smallest rectangle holding both. It may take in unchanged pixels, which costs extra reading
// but loses no change: 10x10 parts at (0,0) and (5,5) become 15x15 at (0,0).
ScreenArea bounds_of(const ScreenArea& a, const ScreenArea& b) {
  int32_t x0 = std::min(a.left, b.left), y0 = std::min(a.top, b.top);
  int64_t x1 = std::max(int64_t(a.left) + a.width, int64_t(b.left) + b.width);
  int64_t y1 = std::max(int64_t(a.top) + a.height, int64_t(b.top) + b.height);
  return ScreenArea{x0, y0, uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// Adds a changed part; parts that overlap become one (a window redrawn again
// and again stays one part, however long no request shows it).
void add_dirty(std::vector<ScreenArea>& dirty, ScreenArea part) {
  for (size_t k = 0; k < dirty.size();) {
    if (clip(dirty[k], part).width) {
      part = bounds_of(dirty[k], part);
      dirty.erase(dirty.begin() + ptrdiff_t(k));
      // The grown part may now overlap entries already passed, so the scan starts over. Each merge
      // removes an entry, so this ends, and the parts left in the list never overlap.
      k = 0;
    } else {
      ++k;
    }
  }
  dirty.push_back(part);
}

// Spreads one change record over the kept images, each area clipped to its monitor. An image
// marked as changed is read whole next time, so its list of parts is dropped.
void mark_changes(std::vector<OutputDuplication>& dups, const platform::ScreenChanges& changes) {
  for (auto& d : dups) {
    if (changes.everything) {
      d.changed = true;
      continue;
    }
    for (auto& a : changes.areas) {
      ScreenArea part = clip(a, d.area);
      if (part.width) add_dirty(d.dirty, part);
    }
    if (d.dirty.size() > kMaxDirtyParts) d.changed = true;
    if (d.changed) d.dirty.clear();
  }
}

// Compared before and after a capture to tell whether anything was read. The counts go away with
// their entries, which is why a rebuild is tracked separately.
uint64_t total_grabs(const std::vector<OutputDuplication>& dups) {
  uint64_t n = 0;
  for (auto& d : dups) n += d.grabs;
  return n;
}

// Order counts too: the same monitors listed in another order are taken as a different set.
bool same_outputs(const std::vector<OutputDuplication>& dups, const std::vector<ScreenArea>& chosen) {
  if (dups.size() != chosen.size()) return false;
  for (size_t i = 0; i < chosen.size(); ++i)
    if (!(dups[i].area == chosen[i])) return false;
  return true;
}

}  // namespace

Result<std::vector<ScreenArea>> enumerate_capture_outputs(platform::ScreenConnection& conn, int32_t x, int32_t y,
                                                          uint32_t w, uint32_t h) {
  auto monitors = conn.monitors();
  if (!monitors) return monitors.take_error();
  std::vector<ScreenArea> chosen;
  for (auto& m : *monitors) {
    if (m.width == 0 || m.height == 0) continue;
    if (!intersects(m, x, y, w, h)) continue;
    // Two monitors are the limit; a third that meets the rectangle fails the request instead of
    // being left out.
    if (chosen.size() == 2) return err("CAPTURE_TOO_MANY_OUTPUTS");
    chosen.push_back(m);
  }
  if (chosen.empty()) return err("未匹配到显示器");
  return chosen;
}

// All or nothing: if one monitor fails to open, those already opened are dropped too, so the list
// never covers just part of the choice.
Result<void> open_output_duplication(WorkerState& s, const WorkerEnv& env, const std::vector<ScreenArea>& chosen) {
  s.duplications.clear();
  for (auto& area : chosen) {
    auto image = s.conn->open_monitor(area);
    if (!image) {
      s.duplications.clear();
      s.pause_end = env.now() + kSetupPause;
      push_capture_diagnostic(fill("dxgi disabled {}s reason={}", kSetupPause.count(), image.error()));
      return image.take_error();
    }
    OutputDuplication d;
    d.area = area;
    d.image = std::move(*image);
    s.duplications.push_back(std::move(d));
  }
  return {};
}

// Brings the kept image up to date within `want` and returns a pointer into `dups[i]`, valid until
// that entry is grabbed again or the list changes.
Result<const ImageView*> grab_output_frame(std::vector<OutputDuplication>& dups, size_t i, Clock::time_point now,
                                           const ScreenArea& want) {
  OutputDuplication& d = dups[i];
  if (!d.changed && d.cached) {
    bool read = false;
    for (size_t k = 0; k < d.dirty.size();) {
      const ScreenArea part = d.dirty[k];
      if (!clip(part, want).width) {
        // A stale part outside the wanted rectangle stays listed, to be read when a later request
        // touches it.
        ++k;
        continue;
      }
      auto img = d.image->grab_part(part);
      if (!img) {
        d.changed = true;  // the kept image may be half read: whole next time
        d.cached.reset();
        return img.take_error();
      }
      d.cached = *img;
      ++d.grabs;
      d.dirty.erase(d.dirty.begin() + ptrdiff_t(k));
      read = true;
    }
    if (!read) push_capture_diagnostic(fill("dxgi reuse=1 age={}ms", whole_ms(now - d.cached_at)));
    d.cached_at = now;
    return &*d.cached;
  }
  // Dropped before reading, so a failed grab leaves no image behind and the next request reads the
  // whole monitor again.
  d.cached.reset();
  auto img = d.image->grab();
  if (!img) return img.take_error();
  d.cached = *img;
  ++d.grabs;
  d.cached_at = now;
  d.changed = false;
  d.dirty.clear();
  return &*d.cached;
}

Result<CaptureFrame> crop_frame(const ImageView& full, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
  if (dx >= full.width || dy >= full.height) return err("裁切区域越界");
  CaptureFrame f;
  // Cut at the image's edge: 100 columns asked for at 1900 of a 1920-wide image give 20, so the
  // frame can be smaller than requested.
  f.width = std::min(w, full.width - dx);
  f.height = std::min(h, full.height - dy);
  f.pixels.resize(size_t(f.width) * f.height * 4);
  copy_rows(full, dx, dy, f.width, f.height, f.pixels.data(), f.width, 0, 0);
  return f;
}

Result<CaptureFrame> capture_desktop_rect(std::vector<OutputDuplication>& dups, Clock::time_point now, int32_t x,
                                          int32_t y, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return err("抓取区域为空");
  const int64_t x1 = int64_t(x) + w, y1 = int64_t(y) + h;
  const ScreenArea want{x, y, w, h};
  if (dups.size() == 1) {
    const ScreenArea& a = dups[0].area;
    // A rectangle wholly inside the single monitor is cropped directly, without first filling a
    // buffer with zeros.
    if (x >= a.left && y >= a.top && x1 <= int64_t(a.left) + a.width && y1 <= int64_t(a.top) + a.height) {
      auto full = grab_output_frame(dups, 0, now, want);
      if (!full) return full.take_error();
      return crop_frame(**full, uint32_t(x - a.left), uint32_t(y - a.top), w, h);
    }
  }
  CaptureFrame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(size_t(w) * h * 4, 0);
  bool any = false;
  for (size_t i = 0; i < dups.size(); ++i) {
    const ScreenArea& a = dups[i].area;
    int64_t ix0 = std::max<int64_t>(x, a.left), ix1 = std::min<int64_t>(x1, int64_t(a.left) + a.width);
    int64_t iy0 = std::max<int64_t>(y, a.top), iy1 = std::min<int64_t>(y1, int64_t(a.top) + a.height);
    if (ix1 <= ix0 || iy1 <= iy0) continue;
    auto full = grab_output_frame(dups, i, now, want);
    if (!full) return full.take_error();
    // For x = 1900, w = 100 over monitors 0–1920 and 1920–3840, the first fills columns 0–19 and
    // the second columns 20–99.
    copy_rows(**full, uint32_t(ix0 - a.left), uint32_t(iy0 - a.top), uint32_t(ix1 - ix0), uint32_t(iy1 - iy0),
              f.pixels.data(), w, uint32_t(ix0 - x), uint32_t(iy0 - y));
    any = true;
  }
  if (!any) return err("没有相交的显示器");
  return f;
}

Result<CaptureFrame> serve_capture_request(WorkerState& s, const WorkerEnv& env, int32_t x, int32_t y, uint32_t w,
                                           uint32_t h) {
  // While paused, the request returns before touching the connection; the first one after the
  // pause ends tries the setup again.
  if (s.pause_end) {
    if (env.now() < *s.pause_end) return err("DXGI 暂停中");
    s.pause_end.reset();
    push_capture_diagnostic("dxgi re-enabled");
  }
  if (!s.conn) {
    auto c = env.connect();
    if (!c) {
      s.pause_end = env.now() + kSetupPause;
      push_capture_diagnostic(fill("dxgi disabled {}s reason={}", kSetupPause.count(), c.error()));
      return c.take_error();
    }
    s.conn = std::move(*c);
  }

  // Asked anew on every request, so a moved, resized or added monitor that matters to this
  // rectangle leads to new images.
  auto chosen = enumerate_capture_outputs(*s.conn, x, y, w, h);
  if (!chosen) return chosen.take_error();
  bool rebuilt = false;
  if (!same_outputs(s.duplications, *chosen)) {
    if (auto r = open_output_duplication(s, env, *chosen); !r) return r.take_error();
    rebuilt = true;
  }
  for (auto& d : s.duplications) {
    const auto& layout = d.image->layout();
    if (!platform::layout_supported(layout)) return err(fill("CAPTURE_FORMAT_UNSUPPORTED {}", layout.bits_per_pixel));
  }

  // The change record is taken before grabbing, so nothing drawn after it
  // can be missed: at worst it is grabbed twice.
  mark_changes(s.duplications, s.conn->take_changes());
  const uint64_t grabs_before = total_grabs(s.duplications);
  auto frame = capture_desktop_rect(s.duplications, env.now(), x, y, w, h);
  if (!frame && frame.error() == "ACCESS_LOST_REBUILD") {
    // The monitors changed under us: make the images again, once.
    s.duplications.clear();
    chosen = enumerate_capture_outputs(*s.conn, x, y, w, h);
    if (!chosen) return chosen.take_error();
    if (auto r = open_output_duplication(s, env, *chosen); !r) return r.take_error();
    rebuilt = true;
    // The new images hold no pixels yet, so they are read whole and the change record already
    // taken is not needed. A second failure goes to the caller.
    frame = capture_desktop_rect(s.duplications, env.now(), x, y, w, h);
  }
  if (!frame) return frame;
  // What lies beneath our excluded windows is read anew each time, unseen by
  // the change record: such a frame shares its generation with no other.
  const bool repainted = s.conn->hide_excluded(frame->pixels.data(), x, y, frame->width, frame->height);
  // The frame after a repainted one also gets a new number, since its pixels may differ though
  // nothing was grabbed: repainted 5, next 6, then 6 again while nothing changes.
  if (rebuilt || repainted || s.last_repainted || total_grabs(s.duplications) != grabs_before) ++s.generation;
  s.last_repainted = repainted;
  frame->generation = s.generation;
  return frame;
}

CaptureWorker::CaptureWorker(WorkerEnv env, Clock::duration reply_limit)
    : env_(std::move(env)), limit_(reply_limit), state_(std::make_shared<WorkerState>()) {}

Result<CaptureFrame> CaptureWorker::request(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // The job holds its own share of the state and a copy of the environment, so one that outlasts
  // the time limit can still finish after this call has returned.
  auto job = [state = state_, env = env_, x, y, w, h]() -> Result<CaptureFrame> {
    try {
      return serve_capture_request(*state, env, x, y, w, h);
    } catch (const std::bad_alloc&) {
      // Running out of memory becomes an ordinary error result instead of an exception leaving the
      // job.
      return err("抓屏内存不足");
    }
  };
  auto r = thread_.call<Result<CaptureFrame>>(job, limit_);
  if (auto* frame = std::get_if<Result<CaptureFrame>>(&r)) return std::move(*frame);
  if (std::get<SerialThread::Failure>(r) == SerialThread::Failure::NotStarted) return err("抓屏线程已退出");
  return err("抓屏线程无响应");
}

Result<CaptureFrame> request_dxgi_capture(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // DXGI_REQUESTS: made once, on first use from any thread, and kept for the
  // life of the process.
  static CaptureWorker* worker = new CaptureWorker();
  return worker->request(x, y, w, h);
}

// Blocks its caller for two seconds, then asks for one pixel so that connection and image setup is
// done before a real request. The result is dropped, but a failed setup still starts the pause.
void capture_warmup() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (void)request_dxgi_capture(0, 0, 1, 1);
}

}  // namespace capture
