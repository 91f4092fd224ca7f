// Screenshots: a region selected on the capture overlay for a screenshot is
// saved as a PNG in the images folder's "shots" folder, and a small toast at
// the right edge of that monitor shows it. A click on the toast hands the
// file to quick capture; otherwise it hides itself after 8 seconds. A failed
// save shows the toast's error form instead.
//
// The toast window is made once and reused; it never takes the focus and is
// left out of our own captures.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"
#include "platform/desktop.h"
#include "platform/monitors.h"

namespace capture {

namespace fs = std::filesystem;

inline constexpr const char* kShotToastLabel = "shot-toast";
inline constexpr const char* kShotToastPage = "shot-toast.html";
// The toast's inner size and its distance from the monitor's edge, logical pixels.
inline constexpr int kShotToastWidth = 316;
inline constexpr int kShotToastHeight = 226;
inline constexpr int kShotToastMargin = 8;
// The largest screenshot saved, in bytes of PNG.
inline constexpr size_t kMaxShotBytes = 31'457'280;
inline constexpr const char* kShotTooLarge = "截图过大（>30MB），请缩小框选范围";

// The last toast's payload as compact JSON text. Written by each
// screenshot; read by zq_get_shot_toast_payload (the toast page). Never
// cleared.
inline vorelin::Slot<std::string> shot_toast_payload;
// Raised by every screenshot and every close of the toast.
inline std::atomic<uint32_t> shot_toast_generation{0};

// A local date and time to the millisecond.
struct LocalStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};
using ShotClock = std::function<LocalStamp()>;
// Now, in local time (localtime_r).
LocalStamp local_now();

// "20250203_090507_042".
std::string shot_stamp(const LocalStamp& t);
// "shot_<stamp>.png"; a name taken already gets "_1", "_2", … before ".png".
std::string shot_file_name(const LocalStamp& t, unsigned clash = 0);

// Decodes the page's base64 PNG and writes it, unchanged, as a new file in
// the images folder's "shots" folder (made when missing); never replaces a
// file. Answers the path written or the error text: of the decoding, the
// size, the images folder (`images`) or the write, in this order.
vorelin::Result<fs::path> save_screenshot(std::string_view base64, const vorelin::Result<fs::path>& images,
                                          const ShotClock& clock);

// {ok, path, thumbBase64, error, ts}: `path` on success, `error` on failure.
vorelin::Json shot_toast_payload_json(const vorelin::Result<fs::path>& saved, const LocalStamp& ts);

// The monitor the toast goes to: the one holding the overlay's area, else
// main's, else the one under the pointer, else the first; nothing without
// any monitor.
std::optional<platform::ScreenArea> toast_monitor(const std::optional<platform::ScreenArea>& overlay,
                                                  const std::optional<platform::ScreenArea>& main,
                                                  const std::optional<platform::PointerState>& pointer,
                                                  const std::vector<platform::ScreenArea>& monitors);

// The toast's outer position (physical pixels): at the monitor's right
// edge, a margin in, centred vertically; sizes scaled by `scale`.
host::Position toast_position(const platform::ScreenArea& monitor, double scale);

// The screenshot side of zq_relay_ocr_region: save, then show the toast
// with the outcome. Never fails: a failed save is the toast's error form.
void take_screenshot(const host::App& app, std::string_view base64, const ShotClock& clock = local_now);

// zq_shot_toast_record's checks: an absolute path to a regular image file
// inside the images folder, judged on canonical paths. Answers the
// canonical path.
vorelin::Result<fs::path> check_shot_path(const std::string& path, const vorelin::Result<fs::path>& images);

// Commands.
void zq_show_shot_toast(host::Window calling);
void zq_close_shot_toast(host::App app);
std::string zq_get_shot_toast_payload();
vorelin::Result<void> zq_shot_toast_record(host::App app, std::string path);

}  // namespace capture
