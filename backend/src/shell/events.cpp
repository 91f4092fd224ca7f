/*
 * Routes the host's callbacks to the parts that act on them. Drag events update the shared
 * dropped_paths, focus changes go to the OCR result window, and a close request on main can be
 * vetoed. Child processes stop at ExitRequested, while the clipboard is dealt with at Exit.
 */
#include "shell/events.h"

#include "capture/ocr_window.h"
#include "host/clipboard_owner.h"
#include "shell/exit.h"
#include "shell/main_window.h"
#include "window/main_frame.h"

namespace shell {

namespace fs = std::filesystem;

void on_window_event(const host::Window& window, host::WindowEvent& event) {
  using K = host::WindowEventKind;
  if (event.kind == K::DragHover || event.kind == K::DragDrop || event.kind == K::DragCancel) {
    std::vector<fs::path> list;
    if (event.kind == K::DragDrop) {
      for (auto& p : event.paths) {
        std::error_code ec;
        fs::path canonical = fs::canonical(p, ec);
        // A path that does not resolve, for instance one deleted meanwhile, is left out without
        // failing the rest of the drop.
        if (!ec) list.push_back(std::move(canonical));
      }
    }
    // For hover and cancel the list is still empty here, so this call clears the previous drop.
    dropped_paths.set(std::move(list));
  }
  if (event.kind == K::Focused || event.kind == K::Blurred) capture::ocr_result_window_event(window, event.kind);
  if (window.label() == "main" && event.kind == K::CloseRequested && event.prevent_close) {
    if (!window::handle_main_close(window, "wm-close")) *event.prevent_close = true;
  }
}

void on_run_event(const host::App&, host::RunEventKind kind) {
  if (kind == host::RunEventKind::ExitRequested) stop_child_processes();
  // A text we put back on the clipboard outlives us where a clipboard manager runs.
  if (kind == host::RunEventKind::Exit) host::keep_clipboard_at_exit();
}

void on_second_instance(const std::vector<std::string>&, const std::string&) { show_main_window(host::App{}); }

}  // namespace shell
