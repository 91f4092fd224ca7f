// Reading the screen's pixels: a connection of the capture thread with one
// shared-memory image per monitor and the screen's change record, the plain
// (slow) copy of a screen rectangle, and the registry of our own windows that
// our captures must not show.
//
// Coordinates are physical pixels of the virtual screen, whose top-left
// corner is (0, 0). Nothing here is thread-safe unless it says so: a
// connection and everything it hands out belong to the thread that opened it.
//
// Environment: VORELIN_CAPTURE_NO_SHM=1 turns the shared-memory images off,
// so that every capture takes the plain copy (for tests and for displays
// where shared memory misbehaves).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "platform/monitors.h"
#include "platform/pixel_format.h"

namespace platform {

// A grabbed image: valid until the next grab on the same monitor image.
struct ImageView {
  const uint8_t* data = nullptr;
  uint32_t width = 0, height = 0;
  size_t stride = 0;  // bytes between rows
  PixelLayout layout;
};

// The kept image of one monitor.
class MonitorImage {
 public:
  virtual ~MonitorImage() = default;
  virtual const ScreenArea& area() const = 0;
  virtual const PixelLayout& layout() const = 0;
  // Reads the monitor's current pixels into the image. The failure text
  // "ACCESS_LOST_REBUILD" says the screen no longer has this area (the
  // monitors changed) and the images must be made again.
  virtual vorelin::Result<ImageView> grab() = 0;
  // Reads only `part` (screen coordinates, inside the monitor) into the image
  // kept by the last grab, and answers the whole image; the rest keeps what
  // it held. The same failures as grab().
  virtual vorelin::Result<ImageView> grab_part(const ScreenArea& part) {
    (void)part;
    return grab();
  }
};

// What changed on the screen since the previous call.
struct ScreenChanges {
  bool everything = true;         // nothing is known: treat every monitor as changed
  std::vector<ScreenArea> areas;  // otherwise the changed areas
};

class ScreenConnection {
 public:
  virtual ~ScreenConnection() = default;
  // The monitors, in the display's order.
  virtual vorelin::Result<std::vector<ScreenArea>> monitors() = 0;
  virtual vorelin::Result<std::unique_ptr<MonitorImage>> open_monitor(const ScreenArea& area) = 0;
  virtual ScreenChanges take_changes() = 0;
  // Repaints the parts of a BGRA frame showing (x, y, w, h) where one of our
  // excluded windows is, with what lies beneath them. Best effort; true when
  // it painted anything.
  virtual bool hide_excluded(uint8_t* bgra, int32_t x, int32_t y, uint32_t w, uint32_t h) = 0;
};

// Opens a connection of its own to the display.
vorelin::Result<std::unique_ptr<ScreenConnection>> open_screen_connection();

// The plain copy of a screen rectangle from the root window, excluded
// windows repainted, as BGRA with alpha 255 (black where the rectangle leaves
// the screen). It keeps a connection of its own; call it from one thread at
// a time. Failures are the capture's own texts.
vorelin::Result<PixelBytes> copy_screen_rect(int32_t x, int32_t y, uint32_t w, uint32_t h);

// ---------------------------------------------------------------- exclusion
// The registry of our own windows (X window ids) that our captures rebuild
// from the windows beneath. Other programs still see them. Thread-safe.
void set_capture_excluded(uint64_t window, bool excluded);
bool is_capture_excluded(uint64_t window);
std::vector<uint64_t> capture_excluded_windows();

}  // namespace platform
