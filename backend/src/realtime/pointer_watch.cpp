/*
 * Reports pointer movement to the main window from a detached thread. Starting a watch gives the
 * thread a number, and its loop polls, emits and sleeps until the shared counter no longer holds
 * that number.
 */
#include "realtime/pointer_watch.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "shell/main_window.h"

namespace realtime {

using vorelin::Json;

void pointer_watch_loop(PointerWatchIo& io) {
  std::optional<platform::PointerState> sent;
  while (io.wanted()) {
    auto p = io.pointer();
    // Nothing has been sent at first, so the first readable position goes out even if the pointer
    // rests.
    if (p && (!sent || p->x != sent->x || p->y != sent->y)) {
      Json j = Json::object();
      j["x"] = p->x;
      j["y"] = p->y;
      io.emit_main("rt:pointer", j);
      sent = p;
    }
    io.sleep(kPointerWatchPoll);
  }
}

namespace {

// Each start takes a new number; a watch ends when the number moved on.
std::atomic<uint64_t> g_watch{0};

}  // namespace

void set_pointer_watch(host::App app, bool on) {
  // Stopping counts up too: a watch started as 1 ends once the counter is 2, at its next check
  // after the current sleep.
  const uint64_t mine = ++g_watch;
  if (!on) return;
  try {
    std::thread([app, mine] {
      std::shared_ptr<platform::PointerProbe> probe = platform::PointerProbe::open();
      if (!probe) return;  // the page keeps asking rt_cursor_pos
      PointerWatchIo io;
      io.pointer = [probe] { return probe->read(); };
      io.emit_main = [app](std::string_view event, const Json& payload) { shell::emit_to_main(app, event, payload); };
      io.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
      io.wanted = [mine] { return g_watch.load() == mine; };
      pointer_watch_loop(io);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[realtime] no pointer watch: %s\n", e.what());
  }
}

}  // namespace realtime
