#include "shell/exit.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/tray.h"
#include "platform/process.h"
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

// Set by the first way out that waits for the page; a later one joins it.
std::atomic<bool> exit_begun{false};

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
  if (exit_begun.exchange(true)) return;
  window::quitting.store(true);
  flush_page_then(app, [] { exit_process_now(); });
}

void kill_child_groups_now() {
  translate::translate_service.with([](std::optional<translate::TranslateServiceState>& s) {
    if (s) platform::kill_group(s->child);
  });
  if (auto mcp = host::state<search::McpState>()) {
    std::lock_guard lock(mcp->group_mu);
    if (mcp->group > 0) ::kill(-mcp->group, SIGKILL);
  }
}

void end_on_termination(const host::App& app, const host::Termination& t) {
  if (t.signal == 0) {
    // The display is gone, and the pages with it: their web processes draw
    // on it and end with it, so there is no save to ask them for. Every
    // change of the graph is in the write-ahead log already, and the next
    // start replays it. The tray went with the desktop.
    window::quitting.store(true);
    stop_child_processes();
    host::exit_now(0);
  }
  static int signals = 0;  // main thread only
  if (signals++ > 0) {
    // Asked twice: no more waiting.
    kill_child_groups_now();
    host::exit_now(128 + t.signal);
  }
  if (exit_begun.exchange(true)) return;  // a way out is under way already
  // Should the main loop stop answering, the end comes anyway once the
  // page's save and the services have had their time.
  std::thread([] {
    std::this_thread::sleep_for(kTerminationLimit);
    kill_child_groups_now();
    host::exit_now(0);
  }).detach();
  window::quitting.store(true);
  // The services need nothing of the page: they stop while it writes.
  auto stopped = std::make_shared<std::promise<void>>();
  std::shared_future<void> services_stopped = stopped->get_future().share();
  std::thread([stopped] {
    stop_child_processes();
    stopped->set_value();
  }).detach();
  flush_page_then(app, [services_stopped] {
    services_stopped.wait();
    exit_process_now();
  });
}

}  // namespace shell
