// Whether a compositing manager runs on the display: one runs exactly while
// the screen's "_NET_WM_CM_S<n>" selection has an owner. The owner is read
// once at start, and XFixes reports every change of owner afterwards
// (a manager that starts, quits or dies).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>

#include "host/host_internal.h"

namespace host {

namespace {

std::atomic<bool> g_running{false};
std::atomic<bool> g_watched{false};
Atom g_selection = None;
int g_fixes_event_base = 0;
std::function<void(bool)> g_on_change;  // main thread only

GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(raw);
  if (e->type != g_fixes_event_base + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
  auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(e);
  if (n->selection != g_selection) return GDK_FILTER_CONTINUE;
  const bool now = n->subtype == XFixesSetSelectionOwnerNotify && n->owner != None;
  if (g_running.exchange(now) != now && g_on_change) g_on_change(now);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_compositor(std::function<void(bool running)> on_change) {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return;
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  int error_base = 0;
  if (!XFixesQueryExtension(d, &g_fixes_event_base, &error_base)) {
    GdkScreen* screen = gdk_screen_get_default();
    g_running = screen && gdk_screen_is_composited(screen);
    return;
  }
  const int screen = DefaultScreen(d);
  g_selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
  g_on_change = std::move(on_change);
  // The same events GDK asks for on this selection, so that its own view of
  // the screen stays as it was.
  XFixesSelectSelectionInput(d, RootWindow(d, screen), g_selection,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  g_running = XGetSelectionOwner(d, g_selection) != None;
  gdk_window_add_filter(nullptr, on_x_event, nullptr);
  g_watched = true;
}

bool compositor_running() {
  if (g_watched.load()) return g_running.load();
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

}  // namespace host
