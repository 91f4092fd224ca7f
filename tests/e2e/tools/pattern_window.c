/* A window showing a known pixel pattern, for the capture tests.
 *
 *   e2e_pattern_window X Y W H [lower]
 *
 * Maps an override-redirect window at exactly (X, Y), W x H, whose pixel at
 * (i, j) inside it is
 *   pattern 0: r = 3i, g = 5j, b = 7(i + j) + 128   (each mod 256)
 *   pattern 1: the same with red inverted (255 - r).
 * The pattern is the window's background pixmap, so the server paints it
 * itself, also after the window was covered or redirected. "lower" puts it
 * below every other window. Prints "ready <id>" once mapped. Reads lines from
 * standard input: "flip" switches the pattern (answers "flipped"), "raise"
 * and "lower" restack it (answer "ok"), "grab N" holds the whole display
 * with XGrabServer, so that no other client is served meanwhile (answers
 * "grabbed" once it holds it), until "release" or for N ms at most, then lets
 * go by itself; "release" answers "released" when it still held the display,
 * "idle" when it had let go already. Ends when standard input closes. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Pixmap make_pattern(Display *d, Window w, int width, int height, int variant) {
  int screen = DefaultScreen(d);
  Visual *visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  XImage *img = XCreateImage(d, visual, depth, ZPixmap, 0, NULL, width, height, 32, 0);
  img->data = malloc((size_t)img->bytes_per_line * height);
  for (int j = 0; j < height; j++) {
    for (int i = 0; i < width; i++) {
      unsigned r = (3u * i) & 255, g = (5u * j) & 255, b = (7u * (i + j) + 128) & 255;
      if (variant) r = 255 - r;
      XPutPixel(img, i, j, (r << 16) | (g << 8) | b);
    }
  }
  Pixmap pm = XCreatePixmap(d, w, width, height, depth);
  GC gc = XCreateGC(d, pm, 0, NULL);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, width, height);
  XFreeGC(d, gc);
  XDestroyImage(img);
  return pm;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s X Y W H [lower]\n", argv[0]);
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]), width = atoi(argv[3]), height = atoi(argv[4]);
  int lower = argc > 5 && strcmp(argv[5], "lower") == 0;
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.event_mask = StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), x, y, width, height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XStoreName(d, w, "pattern");
  Pixmap patterns[2] = {make_pattern(d, w, width, height, 0), make_pattern(d, w, width, height, 1)};
  int variant = 0;
  XSetWindowBackgroundPixmap(d, w, patterns[variant]);
  XMapWindow(d, w);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  if (lower) XLowerWindow(d, w);
  XSync(d, False);
  printf("ready 0x%lx\n", (unsigned long)w);
  fflush(stdout);

  char line[64];
  int held = 0;
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "flip", 4) == 0) {
      variant = !variant;
      XSetWindowBackgroundPixmap(d, w, patterns[variant]);
      XClearWindow(d, w);
      XSync(d, False);
      printf("flipped\n");
    } else if (strncmp(line, "grab ", 5) == 0) {
      XGrabServer(d);
      XSync(d, False);
      held = 1;
      printf("grabbed\n");
      fflush(stdout);
      /* the next line is read by fgets once it has come; none: let go after N ms */
      struct pollfd in = {STDIN_FILENO, POLLIN, 0};
      if (poll(&in, 1, atoi(line + 5)) <= 0) {
        XUngrabServer(d);
        XSync(d, False);
        held = 0;
      }
      continue;
    } else if (strncmp(line, "release", 7) == 0) {
      if (held) {
        XUngrabServer(d);
        XSync(d, False);
        held = 0;
        printf("released\n");
      } else {
        printf("idle\n");
      }
    } else if (strncmp(line, "raise", 5) == 0) {
      XRaiseWindow(d, w);
      XSync(d, False);
      printf("ok\n");
    } else if (strncmp(line, "lower", 5) == 0) {
      XLowerWindow(d, w);
      XSync(d, False);
      printf("ok\n");
    }
    fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
