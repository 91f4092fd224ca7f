#include "shell/exit.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/tray.h"
#include "search/mcp_client.h"
#include "translate/service.h"
#include "window/main_frame.h"

namespace shell {

namespace {

// The step waiting for the page's "app:flushed"; run once, by the answer or
// by the time-out, whichever comes first.
struct PendingFlush {
  std::mutex mu;
  std::function<void()> then;
  uint64_t generation = 0;
};

PendingFlush& pending() {
  static PendingFlush* p = new PendingFlush();
  return *p;
}

void run_pending(uint64_t generation) {
  std::function<void()> then;
  {
    std::lock_guard lock(pending().mu);
    if (generation != pending().generation || !pending().then) return;
    then = std::move(pending().then);
    pending().then = nullptr;
  }
  host::dispatch(std::move(then));
}

void listen_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::listen("app:flushed", [](const std::string& window, const vorelin::Json&) {
      if (window != "main") return;
      uint64_t g;
      {
        std::lock_guard lock(pending().mu);
        g = pending().generation;
      }
      run_pending(g);
    });
  });
}

}  // namespace

void stop_child_processes() {
  translate::stop_translate_service();
  search::stop_search_server();
}

void exit_process_now() {
  window::quitting.store(true);
  host::tray_remove();
  stop_child_processes();
  host::exit_now(0);
}

void flush_page_then(const host::App& app, std::function<void()> then) {
  listen_once();
  auto main = app.get_window("main");
  if (!main || !window::main_window_ready.load()) {
    host::dispatch(std::move(then));
    return;
  }
  uint64_t g;
  {
    std::lock_guard lock(pending().mu);
    g = ++pending().generation;
    pending().then = std::move(then);
  }
  (void)main->emit("app:flushRequested", vorelin::Json::object());
  std::thread([g] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run_pending(g);
  }).detach();
}

void quit_after_flush(const host::App& app) {
  static std::atomic<bool> quitting_once{false};
  if (quitting_once.exchange(true)) return;
  window::quitting.store(true);
  flush_page_then(app, [] { exit_process_now(); });
}

}  // namespace shell
