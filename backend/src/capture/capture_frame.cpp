#include "capture/capture_frame.h"

#include "common/slot.h"

namespace capture {

namespace {

// CAPTURE_DIAGNOSTICS: written by the capture worker, drained by rt_capture
// on the main thread. The lock is held for one append or one drain.
vorelin::Slot<std::vector<std::string>> capture_diagnostics;

}  // namespace

vorelin::Result<void> validate_rect(const realtime::RtRect& r) {
  if (r.w < 1 || r.w > 8192 || r.h < 1 || r.h > 8192 || r.x < -32768 || r.y < -32768)
    return vorelin::err("RECT_INVALID");
  return {};
}

void push_capture_diagnostic(std::string text) {
  capture_diagnostics.with([&](std::optional<std::vector<std::string>>& list) {
    if (!list) list.emplace();
    if (list->size() < kMaxDiagnostics) list->push_back(std::move(text));
  });
}

std::optional<std::string> drain_capture_diagnostics() {
  auto list = capture_diagnostics.take();
  if (!list || list->empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += "; ";
    out += (*list)[i];
  }
  return out;
}

}  // namespace capture
