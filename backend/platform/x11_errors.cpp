/*
 * Keeps the first protocol error of each thread and reads the monitor layout. The hook runs in
 * whichever thread is reading from the connection, so the thread that made a request must also ask
 * for its error, after a call that waits for the server. All connections of a thread share this
 * one slot until reset_trap() empties it.
 */
#include <X11/Xlibint.h>  // XESetWireToError
#undef min
#undef max
#include <X11/extensions/Xrandr.h>

#include "common/text.h"
#include "platform/x11_internal.h"

namespace platform::x11 {

namespace {

thread_local bool t_trapped = false;
thread_local XErrorEvent t_error;

Bool trap_wire_error(Display*, XErrorEvent* e, xError*) {
  // Later errors are often consequences of the first, so they do not overwrite it.
  if (!t_trapped) {
    t_error = *e;
    t_trapped = true;
  }
  return False;  // handled: the process-wide handler never sees it
}

}  // namespace

void route_errors_to_trap(Display* d) {
  // Error codes are one byte and 0 is Success; the range includes the codes given to extensions.
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, trap_wire_error);
}

void reset_trap() { t_trapped = false; }

std::optional<XErrorEvent> trapped() {
  if (!t_trapped) return std::nullopt;
  return t_error;
}

std::string error_text(Display* d, const XErrorEvent& e) {
  char text[160] = {0};
  XGetErrorText(d, e.error_code, text, sizeof text - 1);
  return vorelin::fill("{} (request {}.{})", text, int(e.request_code), int(e.minor_code));
}

ScreenArea root_area(Display* d, ::Window root) {
  ::Window r;
  int x, y;
  unsigned w = 0, h = 0, bw, depth;
  if (!XGetGeometry(d, root, &r, &x, &y, &w, &h, &bw, &depth)) return ScreenArea{};
  return ScreenArea{0, 0, w, h};
}

vorelin::Result<std::vector<ScreenArea>> read_monitors(Display* d, ::Window root, bool randr15) {
  std::vector<ScreenArea> out;
  if (randr15) {
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; m && i < n; ++i) {
      if (m[i].width <= 0 || m[i].height <= 0) continue;
      out.push_back(ScreenArea{m[i].x, m[i].y, uint32_t(m[i].width), uint32_t(m[i].height)});
    }
    if (m) XRRFreeMonitors(m);
  }
  if (out.empty()) {
    ScreenArea r = root_area(d, root);
    if (r.width == 0 || r.height == 0) return vorelin::err("读取屏幕尺寸失败");
    out.push_back(r);
  }
  return out;
}

}  // namespace platform::x11
