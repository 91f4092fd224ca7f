/*
 * Looks main up by its label on every call, so both functions return without effect once the
 * window is gone.
 */
#include "shell/main_window.h"

namespace shell {

void emit_to_main(const host::App& app, std::string_view event, const vorelin::Json& payload) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->emit(event, payload);
}

void show_main_window(const host::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  auto visible = main->is_visible();
  // An unreadable visibility skips show(), but the unminimise and focus requests still follow.
  if (visible && !*visible) (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace shell
