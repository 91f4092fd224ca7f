// The capture overlay: a capture hotkey freezes the monitor under the
// pointer, and a transparent window over exactly that monitor shows the
// frozen picture while the user drags out a region. The page crops the
// region from the same frozen picture (never a second capture) and hands
// its PNG back with zq_relay_ocr_region, which saves it as a screenshot or
// sends it on to the main window's OCR as "ocr:regionReady".
//
// The window is made once on a builder thread, ahead of its first use, and
// afterwards only moved, parked and shown again. The page shows it once the
// frame is painted; a fallback thread shows it a second later when the page is
// slow. Under a compositing manager a loaded page is shown at once, dimming
// the live screen until its frame is painted, so that a drag begun right
// after the hotkey lands on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/capture_frame.h"
#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"
#include "platform/desktop.h"
#include "platform/monitors.h"

namespace capture {

inline constexpr const char* kOverlayLabel = "ocr-overlay";
inline constexpr const char* kOverlayPage = "ocr-overlay.html";

// What the next region is for: "ocr", "shot" or "translate". Written by the
// capture hotkeys before they open the overlay; read by
// zq_get_overlay_purpose, zq_relay_ocr_region and zq_capture_region.
inline vorelin::Slot<std::string> overlay_purpose;
// The monitor of the last opening (physical pixels). Written by
// open_capture_overlay; read by zq_capture_region and the toast's placement.
inline vorelin::Slot<platform::ScreenArea> overlay_monitor;
// Raised by every opening and every close: a delayed show acts only while it
// still holds the value of its own opening.
inline std::atomic<uint32_t> overlay_generation{0};

// The frozen frame and the monitor it shows.
struct MonitorFrame {
  CaptureFrame frame;
  platform::ScreenArea monitor;
};

// Where capture_monitor_under_cursor reads the pointer, the monitors and the
// pixels; tests put their own in place.
struct MonitorCaptureSource {
  std::function<std::optional<platform::PointerState>()> pointer;
  std::function<vorelin::Result<std::vector<platform::ScreenArea>>()> monitors;
  std::function<vorelin::Result<CaptureFrame>(int32_t, int32_t, uint32_t, uint32_t)> capture;
};
MonitorCaptureSource system_monitor_capture_source();

// The whole monitor holding the pointer (else the nearest one).
vorelin::Result<MonitorFrame> capture_monitor_under_cursor();
vorelin::Result<MonitorFrame> capture_monitor_under_cursor_with(const MonitorCaptureSource& source);

// Builds the overlay window hidden on the monitor under the pointer once the
// main window is ready, so that the first opening finds it loaded. Its page
// ("?standby") loads no frame until an opening refreshes it. Any thread.
void prebuild_capture_overlay(host::App app);

// "ocrOverlay:pageReady" from the overlay page: it listens for openings now.
// An opening that came while it loaded is handed to it. Main thread.
void overlay_page_ready_listener(const host::App& app);

// Opens the overlay on the monitor under the pointer, or parks it when it is
// showing already (a second press of a capture hotkey). Main thread. A
// capture that fails shows nothing; its text goes to stderr.
void open_capture_overlay(const host::App& app);

// Whether an opening is under way: the overlay is on the screen for it, or
// is about to be. A window that takes the focus now would close it. Main
// thread.
bool capture_overlay_open(const host::App& app);

// The three capture hotkeys: store the purpose, then open_capture_overlay.
void ocr_capture_hotkey(const host::App& app, uint32_t x_time);
void screenshot_hotkey(const host::App& app, uint32_t x_time);
void translate_shot_hotkey(const host::App& app, uint32_t x_time);

// Sends "ocr:regionReady" {base64, purpose} to every window; the first
// delivery that fails ends it and is the error.
vorelin::Result<void> emit_region_ready(const host::App& app, const std::string& base64, const std::string& purpose);

// zq_capture_region's rectangle: the region in the calling window's logical
// pixels, scaled by `scale` (rounded) and placed on the monitor, clipped at
// the monitor's right and bottom edges; nothing when under 1 px remains.
std::optional<platform::ScreenArea> overlay_region(const platform::ScreenArea& monitor, double x, double y, double w,
                                                   double h, double scale);

// Commands.
std::string zq_get_overlay_purpose();
void zq_show_overlay(host::Window calling);
void zq_close_overlay(host::Window calling);
vorelin::Result<void> zq_relay_ocr_region(host::App app, std::string base64);
vorelin::Result<void> zq_capture_region(host::App app, host::Window calling, double x, double y, double w, double h);
vorelin::Result<std::string> zq_capture_screen_under_cursor();

}  // namespace capture
