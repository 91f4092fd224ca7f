// Synthetic input through XTest, on a display connection of its own.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>

#include "platform/input.h"
#include "platform/x11_internal.h"

namespace platform {

namespace {

struct InputDisplay {
  Display* d = nullptr;
  bool xtest = false;
};

std::mutex g_mu;
InputDisplay* g_input = nullptr;  // opened on first use, kept for the process

// Runs fn(display) under the lock; false when there is no display with XTest.
template <class F>
bool with_input(F fn) {
  std::lock_guard lock(g_mu);
  if (!g_input) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    x11::route_errors_to_trap(d);
    int ev = 0, er = 0, major = 0, minor = 0;
    g_input = new InputDisplay{d, XTestQueryExtension(d, &ev, &er, &major, &minor) == True};
  }
  if (!g_input->xtest) return false;
  x11::reset_trap();
  bool ok = fn(g_input->d);
  XSync(g_input->d, False);
  return ok && !x11::trapped();
}

}  // namespace

bool send_keys(const std::vector<KeyInput>& keys) {
  return with_input([&](Display* d) {
    for (const KeyInput& k : keys) {
      KeyCode code = XKeysymToKeycode(d, k.key);
      if (code == 0) return false;
      XTestFakeKeyEvent(d, code, k.down ? True : False, CurrentTime);
    }
    return true;
  });
}

bool send_ctrl_chord(KeySym key) {
  return send_keys({{kKeyControl, true}, {key, true}, {key, false}, {kKeyControl, false}});
}

bool move_pointer(int32_t x, int32_t y) {
  return with_input([&](Display* d) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    return true;
  });
}

bool click_primary() {
  return with_input([](Display* d) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    return true;
  });
}

}  // namespace platform
