/* Another program's hotkeys, for the global-shortcut tests.
 *
 *   e2e_key_grab
 *
 * Prints "ready" once connected, then reads lines from standard input:
 * "grab MODS KEY" takes a passive grab of KEY (an X keysym name such as "m"
 * or "period") with MODS ("alt", "ctrl+shift", "none") on the root window,
 * as a program with global hotkeys does, and answers "ok" or "taken" (the
 * server refused it: someone holds it). Presses of a held grab print
 * "pressed KEY". Ends when standard input closes. */
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int last_error = 0;

static int on_error(Display *d, XErrorEvent *e) {
  (void)d;
  last_error = e->error_code;
  return 0;
}

static unsigned parse_mods(const char *s) {
  unsigned m = 0;
  if (strstr(s, "ctrl")) m |= ControlMask;
  if (strstr(s, "shift")) m |= ShiftMask;
  if (strstr(s, "alt")) m |= Mod1Mask;
  if (strstr(s, "super")) m |= Mod4Mask;
  return m;
}

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  Window root = DefaultRootWindow(d);
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");
  char line[256];
  struct pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress) printf("pressed %s\n", XKeysymToString(XLookupKeysym(&ev.xkey, 0)));
    }
    if (poll(fds, 2, -1) < 0) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    if (!fgets(line, sizeof line, stdin)) break;
    char mods[64], key[64];
    if (sscanf(line, "grab %63s %63s", mods, key) != 2) {
      printf("bad line\n");
      continue;
    }
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key));
    if (!code) {
      printf("no key %s\n", key);
      continue;
    }
    XSync(d, False);
    last_error = 0;
    XGrabKey(d, code, parse_mods(mods), root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    printf(last_error == BadAccess ? "taken\n" : last_error ? "error\n" : "ok\n");
  }
  XCloseDisplay(d);
  return 0;
}
