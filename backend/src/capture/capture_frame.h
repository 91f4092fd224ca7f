// What every capture path shares: the frame record, the list of diagnostic
// texts the capture worker leaves for the next successful rt_capture, and the
// range check of screen rectangles.
//
// Coordinates are physical pixels of the virtual screen (X root coordinates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/pixel_format.h"
#include "realtime/rt_types.h"

namespace capture {

// A captured frame: BGRA bytes (blue first), rows top to bottom, no gap
// between rows. Every path gives alpha 255, except the parts of a frame that
// no monitor covers in a stitched grab, which are all-zero bytes.
struct CaptureFrame {
  platform::PixelBytes pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  // From the capture worker: two frames of the same rectangle with the same
  // generation hold the same pixels (nothing was read from the screen in
  // between). 0: no such promise (the plain copy).
  uint64_t generation = 0;
};

// 1 <= w, h <= 8192 and x, y >= -32768; otherwise "RECT_INVALID".
vorelin::Result<void> validate_rect(const realtime::RtRect& rect);

// The diagnostics list: at most 8 texts. Only the capture worker pushes;
// only a successful rt_capture drains.
constexpr size_t kMaxDiagnostics = 8;
void push_capture_diagnostic(std::string text);
// The texts joined by "; " in the order they were added, emptying the list;
// nothing when the list is empty.
std::optional<std::string> drain_capture_diagnostics();

}  // namespace capture
