/*
 * Saves a screenshot sent as base64 and shows the outcome in a toast window. take_screenshot
 * writes the file, picks the monitor, stores the payload in shot_toast_payload, and leaves the
 * window to a detached thread. A new toast page pulls that payload through
 * zq_get_shot_toast_payload, while an existing one is sent it as an event. shot_toast_generation
 * ties the delayed show of a new window to its screenshot, so that a later screenshot or a close
 * cancels it. zq_shot_toast_record checks the path it is given before quick capture gets the file.
 */
#include "capture/screenshots.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "app/quick_capture.h"
#include "capture/capture_overlay.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/platform.h"
#include "realtime/capture_exclusion.h"
#include "store/atomic_write.h"
#include "store/path_guard.h"
#include "window/aux_window.h"

namespace capture {

using vorelin::err;
using vorelin::Json;
using vorelin::Result;

namespace {

// The toast shows itself once painted; after this it is shown anyway.
constexpr std::chrono::milliseconds kShowFallback{1000};
// More clashes than this in one millisecond is no clash but a fault.
constexpr unsigned kMaxClashes = 1000;

host::WindowOptions toast_options() {
  auto o = window::floating_window_options(kShotToastLabel, kShotToastPage, kShotToastLabel);
  o.width = kShotToastWidth;
  o.height = kShotToastHeight;
  return o;
}

void show_without_focus(const host::Window& w) {
  (void)w.show();
  (void)w.set_always_on_top(true);
}

void place_shot_toast(const host::Window& w, const std::optional<platform::ScreenArea>& monitor) {
  if (!monitor) return;
  auto s = w.scale_factor();
  // A scale that is missing, not finite, zero or negative counts as 1.0, since toast_position
  // multiplies every size by it.
  double scale = s && std::isfinite(*s) && *s > 0 ? *s : 1.0;
  (void)w.set_outer_position(toast_position(*monitor, scale));
}

void shot_toast_show_fallback(host::App app, uint32_t generation) {
  try {
    std::thread([app, generation] {
      std::this_thread::sleep_for(kShowFallback);
      host::dispatch([app, generation] {
        // The generation is compared after the wait, on the dispatched call. If a toast of
        // generation 5 is closed during the sleep, the counter stands at 6 and the window stays
        // hidden. A newer screenshot cancels this one too, as its own thread shows the window.
        if (shot_toast_generation.load() != generation) return;
        auto w = app.get_window(kShotToastLabel);
        if (!w) return;
        auto visible = w->is_visible();
        if (!visible || !*visible) show_without_focus(*w);
      });
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Thread body for every screenshot: the toast made (its page pulls the
// payload and shows itself), or the one there placed, told and shown.
void build_shot_toast_window(host::App app, Json payload, std::optional<platform::ScreenArea> monitor,
                             uint32_t generation) {
  auto w = app.get_window(kShotToastLabel);
  if (!w) {
    if (auto made = app.create_window(toast_options())) {
      realtime::exclude_from_capture(*made);
      realtime::add_no_activate_style(*made);
      place_shot_toast(*made, monitor);
      shot_toast_show_fallback(app, generation);
      return;
    }
    w = app.get_window(kShotToastLabel);  // another screenshot made it meanwhile
    if (!w) return;
  }
  // The page of an existing window has had its chance to pull, so the new payload is pushed to it.
  // Placing and sending come before showing, so that the toast does not come up at its old place
  // first.
  place_shot_toast(*w, monitor);
  (void)w->emit("shotToast:payload", payload);
  show_without_focus(*w);
}

// The area a visible window covers, physical pixels.
std::optional<platform::ScreenArea> shown_area(const host::App& app, const char* label) {
  auto w = app.get_window(label);
  if (!w) return std::nullopt;
  auto visible = w->is_visible();
  if (!visible || !*visible) return std::nullopt;
  auto at = w->outer_position();
  auto size = w->outer_size();
  if (!at || !size) return std::nullopt;
  return platform::ScreenArea{at->x, at->y, size->width, size->height};
}

}  // namespace

LocalStamp local_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  int millis = int(ms % 1000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For ms =
  // -1500, secs is -1 and millis -500; the correction makes them -2 and 500, the same moment.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm t{};
  localtime_r(&secs, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis};
}

std::string shot_stamp(const LocalStamp& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d%02d%02d_%02d%02d%02d_%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.millis);
  return b;
}

std::string shot_file_name(const LocalStamp& t, unsigned clash) {
  std::string name = "shot_" + shot_stamp(t);
  if (clash) name += "_" + std::to_string(clash);
  return name + ".png";
}

Result<fs::path> save_screenshot(std::string_view base64, const Result<fs::path>& images, const ShotClock& clock) {
  auto bytes = vorelin::base64_decode(base64);
  if (!bytes) return err(vorelin::fill("base64 解码失败: {}", bytes.error()));
  // The limit applies to the decoded bytes, not to the longer base64 text, and a file of exactly
  // kMaxShotBytes still passes.
  if (bytes->size() > kMaxShotBytes) return err(kShotTooLarge);
  if (!images) return err(images.error());
  const fs::path shots = *images / "shots";
  const LocalStamp at = clock();
  // Two screenshots in one millisecond share a stamp: the later one takes
  // the next free suffix, never the earlier one's file.
  for (unsigned clash = 0; clash <= kMaxClashes; ++clash) {
    fs::path target = shots / shot_file_name(at, clash);
    auto written = store::write_bytes_new(target, *bytes);
    if (written) return target;
    std::error_code ec;
    // A failed write counts as a clash only if the name is taken; otherwise, as with a full disk,
    // another suffix would not help and the error is returned. symlink_status does not follow
    // links, so a link to a missing file also counts as taken.
    if (!fs::exists(fs::symlink_status(target, ec))) return err(written.error());
  }
  return err(vorelin::fill("截图文件名已用尽: {}", shot_stamp(at)));
}

Json shot_toast_payload_json(const Result<fs::path>& saved, const LocalStamp& ts) {
  Json j = Json::object();
  j["ok"] = bool(saved);
  j["path"] = saved ? vorelin::path_text(*saved) : std::string();
  j["thumbBase64"] = "";
  j["error"] = saved ? std::string() : saved.error();
  j["ts"] = shot_stamp(ts);
  return j;
}

std::optional<platform::ScreenArea> toast_monitor(const std::optional<platform::ScreenArea>& overlay,
                                                  const std::optional<platform::ScreenArea>& main,
                                                  const std::optional<platform::PointerState>& pointer,
                                                  const std::vector<platform::ScreenArea>& monitors) {
  if (monitors.empty()) return std::nullopt;
  if (overlay && !overlay->empty()) return platform::monitor_for_area(monitors, *overlay);
  if (main && !main->empty()) return platform::monitor_for_area(monitors, *main);
  if (pointer) return platform::monitor_at_point(monitors, pointer->x, pointer->y);
  return monitors.front();
}

host::Position toast_position(const platform::ScreenArea& monitor, double scale) {
  // On a 1920 x 1080 monitor at (0, 0) with scale 1.5, w is 474, h 339 and m 12, which gives x =
  // 1920 - 474 - 12 = 1434 and y = (1080 - 339) / 2 = 370.
  const int64_t w = std::llround(kShotToastWidth * scale), h = std::llround(kShotToastHeight * scale),
                m = std::llround(kShotToastMargin * scale);
  const int64_t x = int64_t(monitor.left) + monitor.width - w - m;
  const int64_t y = int64_t(monitor.top) + (int64_t(monitor.height) - h) / 2;
  return host::Position{int32_t(x), int32_t(y)};
}

void take_screenshot(const host::App& app, std::string_view base64, const ShotClock& clock) {
  auto saved = save_screenshot(base64, store::images_dir(), clock);
  if (!saved) std::fprintf(stderr, "[capture] screenshot not saved: %s\n", saved.error().c_str());
  // The clock is read a second time here, so ts can be later than the stamp in the file name.
  Json payload = shot_toast_payload_json(saved, clock());

  // The overlay is still on the screen: its page closes it after this call.
  std::optional<platform::ScreenArea> overlay;
  // shown_area only tells whether the overlay is visible; the area used is the one held in
  // overlay_monitor.
  if (shown_area(app, kOverlayLabel)) overlay = overlay_monitor.get();
  auto monitors = platform::list_monitors();
  auto monitor = toast_monitor(overlay, shown_area(app, "main"), platform::pointer_state(),
                               monitors ? *monitors : std::vector<platform::ScreenArea>{});

  // The payload must be in the slot before the thread starts, because the page of a new window may
  // ask for it at once.
  shot_toast_payload.set(payload.dump());
  const uint32_t generation = ++shot_toast_generation;
  try {
    std::thread(build_shot_toast_window, app, std::move(payload), monitor, generation).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[capture] no thread for the screenshot toast: %s\n", e.what());
  }
}

Result<fs::path> check_shot_path(const std::string& path, const Result<fs::path>& images) {
  if (!platform::is_absolute_path_text(path)) return err("截图路径必须是绝对路径");
  if (!images) return err(images.error());
  // Both paths are made canonical before they are compared, so ".." and links are resolved first:
  // a link in the images folder that points to a file elsewhere is refused. The type test further
  // down catches a folder named like an image.
  auto root = store::canonicalize_strict(*images);
  if (!root) return err(store::kOutsideRoots);
  auto file = store::canonicalize_strict(path);
  if (!file) return err("截图文件不存在");
  if (!store::lies_within(*file, *root) || !store::is_image_ext(*file)) return err(store::kOutsideRoots);
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return err("截图文件不存在");
  if (!S_ISREG(st.st_mode)) return err("目标不是文件");
  return *file;
}

void zq_show_shot_toast(host::Window calling) { show_without_focus(calling); }

void zq_close_shot_toast(host::App app) {
  // Raised before the window is parked, so that a show fallback still waiting finds a newer
  // generation and does not bring the closed toast back.
  ++shot_toast_generation;
  if (auto w = app.get_window(kShotToastLabel)) window::park_window(*w);
}

std::string zq_get_shot_toast_payload() { return shot_toast_payload.get().value_or(std::string()); }

Result<void> zq_shot_toast_record(host::App app, std::string path) {
  auto file = check_shot_path(path, store::images_dir());
  if (!file) return file.take_error();
  if (auto w = app.get_window(kShotToastLabel)) window::park_window(*w);
  // Quick capture gets the file as checked, not a name a link could turn
  // elsewhere afterwards.
  const std::string checked = file->native();
  // The lambda refers to app and checked on this stack, so it relies on run_on_main not returning
  // before the lambda has run.
  host::run_on_main([&] { app::show_quick_capture_image(app, checked); });
  return {};
}

}  // namespace capture
