/*
 * Builds the tray menu and turns its events into actions on the main window, the page or the exit
 * path. Choosing the translation entry only sends an event to the page; the running flag changes
 * when rt_set_running is called. That call also switches the pointer watch and rebuilds the menu.
 */
#include "shell/tray.h"

#include "app/ghost_drag.h"
#include "realtime/pointer_watch.h"
#include "shell/config.h"
#include "shell/exit.h"
#include "shell/main_window.h"
#include "window/main_frame.h"

namespace shell {

std::vector<host::TrayItem> build_tray_menu() {
  return {
      {"show", "显示主窗"},
      {"rt-toggle", realtime_running.load() ? "实时翻译：运行中" : "实时翻译：已停止"},
      {"rt-records", "打开翻译记录"},
      {"quit", "退出"},
  };
}

void on_tray_event(const host::App& app, const host::TrayEvent& event) {
  using K = host::TrayEvent::Kind;
  if (event.kind == K::Activate || event.id == "show") {
    // The user wants the main window back: a drag-out in progress ends as cancelled.
    if (editor::ghost_active.load()) editor::end_ghost_drag(app, false);
    show_main_window(app);
  } else if (event.id == "rt-toggle") {
    emit_to_main(app, "realtime:toggle", vorelin::Json::object());
  } else if (event.id == "rt-records") {
    show_main_window(app);
  } else if (event.id == "quit") {
    quit_after_flush(app);
  }
}

vorelin::Result<void> create_tray(const host::App& app) {
  // The callback keeps its own copy of app because it runs after this function has returned.
  return host::tray_create(kProductName, build_tray_menu(),
                           [app](const host::TrayEvent& ev) { on_tray_event(app, ev); });
}

void rt_set_running(host::App app, bool running) {
  // The flag is stored first because build_tray_menu reads it for the label.
  realtime_running.store(running);
  realtime::set_pointer_watch(app, running);
  (void)host::tray_set_menu(build_tray_menu());
}

}  // namespace shell
