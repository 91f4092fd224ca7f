// Turning a screen rectangle into a CaptureResult: the worker first, the
// plain copy of the screen as fallback, then the black test, the average
// hash and the PNG. The commands rt_capture and rt_capture_quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_frame.h"
#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "realtime/rt_types.h"

namespace capture {

// The reply of rt_capture; `diag` only when the worker left diagnostics.
struct CaptureResult {
  std::string hash;
  std::string png_base64;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t ms = 0;
  std::optional<std::string> diag;
};

// {hash, png_base64, w, h, ms, diag}, in this order; no `diag` key without
// one. The reply takes the result's strings over rather than copying them.
vorelin::Json serialize_capture_result(CaptureResult r);
inline vorelin::Json to_reply(CaptureResult r) { return serialize_capture_result(std::move(r)); }

// How long the plain copy may take before its caller gives up on it.
constexpr auto kPlainCopyLimit = std::chrono::milliseconds(1000);

// The two ways of reading the screen. The defaults are the capture worker
// and the plain copy; tests put their own in place.
using CaptureFn = std::function<vorelin::Result<CaptureFrame>(int32_t x, int32_t y, uint32_t w, uint32_t h)>;
struct CapturePaths {
  CaptureFn worker;
  CaptureFn plain;
};
CapturePaths default_capture_paths();

// Exactly w x h pixels at (x, y) (w and h taken as signed): the worker's
// frame unless it failed or is black, then the plain copy. Blocks until
// one of them answers, each within its limit.
vorelin::Result<CaptureFrame> capture_rect(int32_t x, int32_t y, uint32_t w, uint32_t h);
vorelin::Result<CaptureFrame> capture_rect_with(const CapturePaths& paths, int32_t x, int32_t y, uint32_t w,
                                                uint32_t h);

// The plain copy alone: the root window's pixels, alpha 255.
vorelin::Result<CaptureFrame> capture_rect_gdi(int32_t x, int32_t y, uint32_t w, uint32_t h);

// The hash and PNG of the last frame rt_capture encoded. A later frame of
// the same rectangle with the same worker generation holds the same pixels,
// so it takes them from here instead of being encoded again. Thread-safe.
class EncodedFrameCache {
 public:
  std::optional<std::pair<std::string, std::string>> find(uint64_t generation, const realtime::RtRect& rect);
  void keep(uint64_t generation, const realtime::RtRect& rect, const std::string& hash, const std::string& png_base64);

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;  // 0: nothing kept
  realtime::RtRect rect_{};
  std::string hash_, png_base64_;
};

// rt_capture: validate, capture, refuse a black frame, hash, encode (or
// take both from the cache for an unchanged frame), drain the diagnostics.
vorelin::Result<CaptureResult> rt_capture(realtime::RtRect rect);
vorelin::Result<CaptureResult> rt_capture_with(const CapturePaths& paths, const realtime::RtRect& rect,
                                               EncodedFrameCache* cache = nullptr);

// The real-time overlay windows as the quiet capture sees them.
struct WindowBox {
  int64_t left = 0, top = 0, width = 0, height = 0;
};
class QuietOverlays {
 public:
  virtual ~QuietOverlays() = default;
  virtual bool exists(uint32_t slot) = 0;
  // Outer position and size in physical pixels; nothing when either read fails.
  virtual std::optional<WindowBox> bounds(uint32_t slot) = 0;
  virtual bool hide(uint32_t slot) = 0;
  virtual bool show(uint32_t slot) = 0;
  virtual void exclude(uint32_t slot) = 0;
  // Lets the screen catch up with the hidden windows (12 ms).
  virtual void settle() = 0;
  virtual bool recording() = 0;
};

// rt_capture_quiet: hides the overlays that could show inside the rectangle
// for the moment of the shot and brings them back, also when the capture
// failed. The reply is rt_capture's followed by `restored`.
vorelin::Result<vorelin::Json> rt_capture_quiet(host::App app, realtime::RtRect rect);
vorelin::Result<vorelin::Json> capture_quiet(const realtime::RtRect& rect, QuietOverlays& overlays,
                                             const std::function<vorelin::Result<CaptureResult>()>& capture);

}  // namespace capture
