// CLIPBOARD owner changes from XFIXES selection notices, read on a display
// connection of our own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>

#include "platform/clipboard_watch.h"
#include "platform/x11_internal.h"

namespace platform {

namespace {

// The watch: opened on first use and kept for the process; `count` is the
// notices read so far. Guarded by g_mu.
struct ClipboardWatch {
  Display* d = nullptr;
  int notify_event = 0;  // the XFIXES selection notice's event type
  uint64_t count = 0;
};

std::mutex g_mu;
ClipboardWatch* g_watch = nullptr;
bool g_unavailable = false;

// Reads what the server has sent up to now (XSync waits for its reply, so
// the notices of every change made before it are in).
void drain(ClipboardWatch& w) {
  XSync(w.d, False);
  while (XPending(w.d) > 0) {
    XEvent e;
    XNextEvent(w.d, &e);
    if (e.type == w.notify_event) ++w.count;
  }
}

}  // namespace

std::optional<uint64_t> clipboard_owner_changes() {
  std::lock_guard lock(g_mu);
  if (g_unavailable) return std::nullopt;
  if (!g_watch) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      g_unavailable = true;
      return std::nullopt;
    }
    x11::route_errors_to_trap(d);
    int event_base = 0, error_base = 0, major = 5, minor = 0;
    // the version is agreed before any other XFIXES request
    if (!XFixesQueryExtension(d, &event_base, &error_base) || !XFixesQueryVersion(d, &major, &minor)) {
      XCloseDisplay(d);
      g_unavailable = true;
      return std::nullopt;
    }
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    g_watch = new ClipboardWatch{d, event_base + XFixesSelectionNotify, 0};
    drain(*g_watch);
    g_watch->count = 0;
    return 0;
  }
  x11::reset_trap();
  drain(*g_watch);
  return g_watch->count;
}

}  // namespace platform
