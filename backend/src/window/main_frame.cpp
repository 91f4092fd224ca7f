/*
 * Decides what a request to close the main window leads to, and gets that window shown after the
 * start. handle_main_close chooses from `quitting` and the two close-to-tray flags between
 * closing, exiting once the page has saved, hiding, and asking the page. zq_window_ready normally
 * shows the window; main_show_fallback waits on its own and steps in only when main_window_ready
 * is still unset.
 */
#include "window/main_frame.h"

#include <chrono>
#include <thread>

#include "capture/ocr_window.h"
#include "common/text.h"
#include "ipc/flags.h"
#include "shell/exit.h"
#include "shell/main_window.h"
#include "shell/startup.h"
#include "shell/window_log.h"

namespace window {

using vorelin::err;
using vorelin::fill;

void close_rt_windows(const host::App& app) {
  for (int slot = 0; slot <= 5; ++slot)
    if (auto w = app.get_window(fill("realtime-overlay-{}", slot))) (void)w->close();
  for (const char* label : {"rt-bar", "rt-full", "rt-fab"})
    if (auto w = app.get_window(label)) (void)w->close();
}

void hide_ocr_result_window(const host::App& app) {
  if (auto w = app.get_window(capture::kOcrResultLabel)) (void)capture::hide_ocr_result(*w);
}

void close_auxiliary_windows(const host::App& app) {
  for (const char* label :
       {"ocr-overlay", "ocr-result-window", "quick-translate", "ghost-drag-overlay", "shot-toast", "quick-capture"})
    if (auto w = app.get_window(label)) (void)w->close();
  close_rt_windows(app);
  if (auto w = app.get_window("rt-records")) (void)w->close();
}

void close_ask_watchdog(std::string entry) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The exchange reads and clears in one step, so an answer that came first leaves nothing to log.
  if (close_ask_pending.exchange(false)) shell::log_window_event(entry, "ask-timeout", "no-hide");
}

bool handle_main_close(const host::Window& window, const std::string& entry) {
  host::App app;
  // Tested before the tray flags, so that a quit already decided cannot turn into a hide or a
  // question.
  if (quitting.load()) {
    shell::log_window_event(entry, "exit-escaping", "");
    close_auxiliary_windows(app);
    return true;
  }
  bool asked = ipc::close_to_tray_asked.load();
  bool to_tray = ipc::close_to_tray.load();
  if (asked && !to_tray) {
    shell::log_window_event(entry, "exit-asked", "");
    // The page writes its pending save first; then every other window
    // closes and `main` last, which ends the process.
    static std::atomic<bool> exiting{false};
    // Nothing resets this flag: a second close while the page is still saving starts no second
    // flush.
    if (exiting.exchange(true)) return false;
    // The callback keeps the label, since the `window` reference may be gone by the time it runs.
    std::string label = window.label();
    shell::flush_page_then(app, [app, label] {
      close_auxiliary_windows(app);
      (void)host::Window(label).close();
    });
    return false;
  }
  if (asked) {
    shell::log_window_event(entry, "hide-to-tray", "");
    (void)window.hide();
    hide_ocr_result_window(app);
    if (auto qt = app.get_window("quick-translate")) (void)qt->hide();
    return false;
  }
  if (close_ask_pending.exchange(true)) return false;  // a question is already open
  shell::log_window_event(entry, "ask-first", "");
  (void)window.emit("app:closeRequested", vorelin::Json());
  std::thread(close_ask_watchdog, entry).detach();
  return false;
}

void main_show_fallback(host::App app) {
  std::this_thread::sleep_for(std::chrono::seconds(8));
  if (main_window_ready.load()) return;
  // With no preferences set, these values lead handle_main_close to its exit branch, so closing
  // does not depend on a page that may never answer.
  if (!ipc::close_prefs_set.load()) {
    ipc::close_to_tray.store(false);
    ipc::close_to_tray_asked.store(true);
  }
  if (shell::launched_by_autostart.load()) return;
  auto main = app.get_window("main");
  if (!main) return;
  auto visible = main->is_visible();
  // A failed visibility query ends here too, just like a window already visible.
  if (!visible || *visible) return;
  refresh_window_frame(*main);
  (void)main->show();
}

void refresh_window_frame(const host::Window& window) { (void)window.refresh_frame(); }

vorelin::Result<void> zq_window_ready(host::Window window) {
  // Stored first, so the fallback stands down even when the show below is skipped or fails.
  main_window_ready.store(true);
  refresh_window_frame(window);
  if (shell::launched_by_autostart.load()) return {};
  auto shown = window.show();
  if (!shown) return err(fill("显示窗口失败: {}", shown.error()));
  return {};
}

}  // namespace window
