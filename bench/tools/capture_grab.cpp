// Times the capture worker's grab of a screen rectangle, without the hash
// and the PNG: each round changes a small window of its own first, so every
// round reads the screen again instead of reusing the last frame.
//
//   bench_capture_grab W H ROUNDS
//
// Prints one JSON line: {"grab_ms": [...], "shm_ms": [...]} — the worker's
// request, and the bare shared-memory read of the first monitor.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/dxgi_grab.h"
#include "platform/screen_capture.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s W H ROUNDS\n", argv[0]);
    return 2;
  }
  XInitThreads();
  const uint32_t w = uint32_t(std::atoi(argv[1])), h = uint32_t(std::atoi(argv[2]));
  const int rounds = std::atoi(argv[3]);

  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int screen = DefaultScreen(d);
  Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 5, 5, 32, 32, 0, 0, 0);
  XSetWindowAttributes a;
  a.override_redirect = True;
  XChangeWindowAttributes(d, win, CWOverrideRedirect, &a);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);
  auto change = [&](int i) {
    XSetForeground(d, gc, 0x010203u * unsigned(i % 80));
    XFillRectangle(d, win, gc, 0, 0, 32, 32);
    XSync(d, False);
  };

  std::vector<double> grab_ms, shm_ms;
  for (int i = 0; i < rounds + 3; ++i) {
    change(i);
    auto t = std::chrono::steady_clock::now();
    auto f = capture::request_dxgi_capture(0, 0, w, h);
    double took = ms_since(t);
    if (!f) {
      std::fprintf(stderr, "grab failed: %s\n", f.error().c_str());
      return 1;
    }
    if (i >= 3) grab_ms.push_back(took);  // the first rounds set the worker up
  }

  auto conn = platform::open_screen_connection();
  if (!conn) return 1;
  auto monitors = (*conn)->monitors();
  if (!monitors || monitors->empty()) return 1;
  auto image = (*conn)->open_monitor(monitors->front());
  if (!image) {
    std::fprintf(stderr, "no shared-memory image: %s\n", image.error().c_str());
    return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto v = (*image)->grab();
    shm_ms.push_back(ms_since(t));
    if (!v) return 1;
  }
  std::printf("{\"grab_ms\":%s,\"shm_ms\":%s}\n", list(grab_ms).c_str(), list(shm_ms).c_str());
  std::fflush(stdout);
  std::_Exit(0);  // the worker thread stays parked; nothing to tidy
}
