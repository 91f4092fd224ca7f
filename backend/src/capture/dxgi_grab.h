// The capture worker: the fast way to read screen pixels. One thread owns a
// display connection of its own and a shared-memory image per monitor that
// requests touch (at most two), keeps them between requests, reuses a
// monitor's last frame while the screen did not change there, and pauses
// for 60 s after a failed set-up, while the plain copy serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_frame.h"
#include "capture/serial_thread.h"
#include "common/result.h"
#include "platform/screen_capture.h"

namespace capture {

using Clock = std::chrono::steady_clock;

// The worker's wait after a set-up failure.
constexpr auto kSetupPause = std::chrono::seconds(60);
// How long a requester waits for the worker's reply.
constexpr auto kWorkerReplyLimit = std::chrono::milliseconds(1000);

// At most this many changed parts are remembered per monitor; past them the
// monitor is grabbed whole.
constexpr size_t kMaxDirtyParts = 32;

// One monitor held by the worker, with the last frame grabbed from it.
struct OutputDuplication {
  platform::ScreenArea area;
  std::unique_ptr<platform::MonitorImage> image;
  std::optional<platform::ImageView> cached;  // lives in `image` until its next grab
  Clock::time_point cached_at{};
  bool changed = true;                      // changed in a way `dirty` does not say: grab it whole
  std::vector<platform::ScreenArea> dirty;  // parts changed since they were read, inside `area`
  uint64_t grabs = 0;                       // reads of the screen into `image`, whole or in part
};

// The worker's state, owned by the worker thread alone.
struct WorkerState {
  std::unique_ptr<platform::ScreenConnection> conn;  // absent until a request opens it
  std::optional<Clock::time_point> pause_end;
  std::vector<OutputDuplication> duplications;
  uint64_t generation = 0;      // of the last frame served (see CaptureFrame::generation)
  bool last_repainted = false;  // that frame had parts painted over (its generation is its own)
};

// What the worker needs from outside: the display and a clock.
struct WorkerEnv {
  std::function<vorelin::Result<std::unique_ptr<platform::ScreenConnection>>()> connect =
      platform::open_screen_connection;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Serves one request on the worker thread.
vorelin::Result<CaptureFrame> serve_capture_request(WorkerState& s, const WorkerEnv& env, int32_t x, int32_t y,
                                                    uint32_t w, uint32_t h);

// The monitors the rectangle touches, in the display's order: at most two
// ("CAPTURE_TOO_MANY_OUTPUTS"), at least one ("未匹配到显示器").
vorelin::Result<std::vector<platform::ScreenArea>> enumerate_capture_outputs(platform::ScreenConnection& conn,
                                                                             int32_t x, int32_t y, uint32_t w,
                                                                             uint32_t h);

// Replaces the worker's monitor images; a failure empties the list and
// pauses the worker.
vorelin::Result<void> open_output_duplication(WorkerState& s, const WorkerEnv& env,
                                              const std::vector<platform::ScreenArea>& chosen);

// The w x h frame at (x, y): cropped from one monitor, or stitched from
// those it touches, all-zero where no monitor is.
vorelin::Result<CaptureFrame> capture_desktop_rect(std::vector<OutputDuplication>& dups, Clock::time_point now,
                                                   int32_t x, int32_t y, uint32_t w, uint32_t h);

// The monitor's current frame, up to date inside `want`: its cached one when
// the screen did not change there, the parts that changed inside `want` read
// again, or a new grab of the whole monitor when the changes are not known.
// Changed parts outside `want` wait for a request that shows them.
vorelin::Result<const platform::ImageView*> grab_output_frame(std::vector<OutputDuplication>& dups, size_t i,
                                                              Clock::time_point now, const platform::ScreenArea& want);

// A BGRA copy of part of a full-monitor image, clipped to the image.
vorelin::Result<CaptureFrame> crop_frame(const platform::ImageView& full, uint32_t dx, uint32_t dy, uint32_t w,
                                         uint32_t h);

// A worker: one thread serving requests in arrival order.
class CaptureWorker {
 public:
  explicit CaptureWorker(WorkerEnv env = {}, Clock::duration reply_limit = kWorkerReplyLimit);
  // Waits at most the reply limit: "抓屏线程无响应" after it, or at once
  // while an earlier request has been running for longer than that.
  vorelin::Result<CaptureFrame> request(int32_t x, int32_t y, uint32_t w, uint32_t h);

 private:
  WorkerEnv env_;
  Clock::duration limit_;
  std::shared_ptr<WorkerState> state_;
  SerialThread thread_;
};

// The process's worker, started by the first request from any thread.
vorelin::Result<CaptureFrame> request_dxgi_capture(int32_t x, int32_t y, uint32_t w, uint32_t h);

// The body of the start-up warm-up thread: 2 s later, one 1 x 1 request, so
// that the worker, its connection and its first monitor image exist before
// the first real capture.
void capture_warmup();

}  // namespace capture
