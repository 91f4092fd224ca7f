// The ways out that come from outside the program: SIGTERM, SIGHUP and
// SIGINT, handled on the main loop, and the loss of the display connection.
//
// GDK ends the process with code 1 when its display connection breaks.
// Here the first thread to find any of our connections broken runs the
// handler instead, and every later one (the main thread among them) stops
// where it is: GTK and WebKit have nothing left to draw on, and what they
// would do next (a web process started again after its own ended with the
// display) could only fail harder.
#include <X11/Xlib.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "host/host.h"
#include "host/host_internal.h"

namespace host {

namespace {

// Written once by watch_terminations on the main thread, before the loop runs.
TerminationHandler g_handler;
std::atomic<bool> g_display_lost{false};

void terminate_with(Termination t) {
  if (g_handler)
    g_handler(t);
  else
    exit_now(0);
}

gboolean on_exit_signal(gpointer data) {
  terminate_with(Termination{GPOINTER_TO_INT(data)});
  return G_SOURCE_CONTINUE;
}

// Called by Xlib on whichever thread found its connection broken; Xlib
// would end the process once this returns, so it never does.
int on_display_io_error(Display*) {
  if (!g_display_lost.exchange(true)) {
    static const char line[] = "[Vorelin] 与显示服务器的连接已断开，程序正在退出\n";
    (void)!::write(2, line, sizeof line - 1);
    terminate_with(Termination{0});
  }
  for (;;) ::pause();
}

}  // namespace

void watch_terminations(TerminationHandler handler) {
  g_handler = std::move(handler);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, on_exit_signal, GINT_TO_POINTER(sig));
  XSetIOErrorHandler(on_display_io_error);
}

bool display_lost() { return g_display_lost.load(); }

}  // namespace host
