// The desktop web-view host: windows with web views, the invoke bridge,
// events both ways, page schemes, managed state, the single-instance guard,
// the task pools and the event loop.
//
// This header is platform-neutral. app_gtk.cpp, windows_gtk.cpp,
// scheme_gtk.cpp and bridge_gtk.cpp (sharing host_gtk_internal.h) implement
// it on GTK 3 and WebKitGTK; nothing of GTK, WebKit or Xlib leaks into callers.
//
// Threads: GTK, WebKit and the main X connection are used from the main
// thread only. Every window operation here may be called from any thread:
// on the main thread it runs at once, elsewhere it is posted to the main
// loop and the caller waits for its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace host {

using vorelin::Json;
using vorelin::Result;

// ---------------------------------------------------------------- windows

struct WindowOptions {
  std::string label;
  std::string page;  // path inside our page scheme, e.g. "index.html"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> x, y;  // outer position, logical; centred when absent
  bool visible = false;
  bool decorations = false;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_map = true;  // false: shown without taking the focus
  bool accept_focus = true;  // false: the window never takes keyboard focus
  bool dark = true;
  // Left alone by the window manager (override-redirect): no frame, exactly
  // at the position it is given (off the screen too), in no task list,
  // never focused by the window manager, above the managed windows. For
  // floating windows; raised with set_always_on_top(true), focused with
  // set_focus() once it accepts focus.
  bool override_redirect = false;
  int min_width = 0, min_height = 0;  // minimum inner size, logical; 0: none
};

struct Size {
  uint32_t width = 0, height = 0;
};
struct Position {
  int32_t x = 0, y = 0;
};
// A rectangle in physical pixels, relative to a window's client area.
struct Rect {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
};
struct MonitorInfo {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
};

enum class ResizeEdge { N, S, E, W, NW, NE, SW, SE };

// A window found by its label. Holding one does not keep the window alive:
// every operation looks the label up again and fails when it is gone.
class Window {
 public:
  Window() = default;
  explicit Window(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> close() const;  // destroys the window
  // Gives the window the keyboard focus (through the window manager; an
  // override-redirect window that accepts focus takes it directly).
  Result<void> set_focus() const;
  // Raises and focuses the window as the answer to a user's action at X
  // server time `x_time` (a hotkey press), so that the window manager's
  // focus-stealing prevention lets it take the focus; 0: the server's time now.
  Result<void> present(uint32_t x_time) const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<bool> is_visible() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  // Whether the toplevel holds the keyboard focus now (GTK's is-active).
  Result<bool> is_active() const;
  // Keeps the window above the others; on an override-redirect window,
  // true raises it to the top of the stack again.
  Result<void> set_always_on_top(bool on) const;
  Result<void> set_skip_taskbar(bool skip) const;
  Result<void> set_ignore_cursor(bool ignore) const;  // click-through
  // What the page paints: without a compositing manager the window is cut
  // down to `painted` (clear pixels would show black) and takes the mouse
  // there only; with one it shows whole, as drawn. `input`, when given,
  // bounds where the window takes the mouse in both cases. Click-through
  // wins over both.
  Result<void> set_painted(std::vector<Rect> painted, std::optional<std::vector<Rect>> input) const;
  // false: the window never takes the keyboard focus, not even when it is
  // shown or clicked (the no-activate style of floating windows).
  Result<void> set_accept_focus(bool accept) const;
  Result<double> scale_factor() const;
  Result<Size> inner_size() const;          // physical pixels
  Result<Position> outer_position() const;  // physical pixels
  Result<Position> inner_position() const;  // the client area's origin, physical pixels
  Result<Size> outer_size() const;          // physical pixels
  Result<void> set_inner_size(Size physical) const;
  Result<void> set_outer_position(Position physical) const;
  Result<void> start_dragging() const;
  Result<void> start_resizing(ResizeEdge edge) const;
  Result<MonitorInfo> current_monitor() const;
  // The X window id of the toplevel (0 when not realised).
  Result<uint64_t> native_handle() const;
  // Asks the window manager to recompute the frame (a no-op move).
  Result<void> refresh_frame() const;
  Result<void> emit(std::string_view event, const Json& payload) const;
  Result<void> eval(const std::string& js) const;

 private:
  std::string label_;
};

// The application handle that commands and callbacks receive. It carries no
// state of its own; it is the door to the host's process-wide operations.
struct App {
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Emits to every window.
  void emit_all(std::string_view event, const Json& payload) const;
  // Creates a window (on the main thread; waits when called elsewhere).
  Result<Window> create_window(const WindowOptions& opts) const;
};

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// Whether a compositing manager runs: only then do transparent windows show
// what lies beneath them (without one their clear pixels are black).
bool compositing_active();

// ---------------------------------------------------------------- threads

bool on_main_thread();
// Posts work to the main loop; it runs later, in order of posting.
void dispatch(std::function<void()> fn);
// Runs fn on the main thread and waits for it (runs at once on the main thread).
void run_on_main(const std::function<void()>& fn);
// Sends what the main display connection holds back (window maps, unmaps,
// moves) to the display server now, without waiting for the main loop.
void flush_display();

// The async task runtime: `spawn_task` for short work (one worker per
// logical processor), `spawn_blocking` for bodies that wait on dialogs, HTTP,
// child processes or the clipboard, so that slow calls never stall the rest.
void spawn_task(std::function<void()> fn);
void spawn_blocking(std::function<void()> fn);

// A line of tasks on the short-task pool: tasks posted to one strand run one
// at a time, in the order they were posted, never on the main thread. Work
// whose order matters (the writes of one file after each other) goes through
// one strand; strands run beside each other. Thread-safe.
class Strand {
 public:
  void post(std::function<void()> fn);

 private:
  void drain();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // a pool task is draining the queue
};

// ---------------------------------------------------------------- the bridge

// One page call as it arrives from a page whose key matched.
struct InvokeMessage {
  std::string window;  // the calling window's label
  std::string command;
  Json args;  // an object, or an empty object when the page sent none
  // Sends the reply (exactly once): ok with a value, or failure with an
  // error value. Safe to call from any thread.
  std::function<void(bool ok, const Json& value)> reply;
};

using InvokeHandler = std::function<void(InvokeMessage)>;
using EventListener = std::function<void(const std::string& window, const Json& payload)>;

// Listeners for events that pages emit. The host runs them on the main
// thread, then broadcasts the event to every window.
void listen(const std::string& event, EventListener fn);

// How long to hold this call where its body runs, before the body starts.
// Only the end-to-end test control channel sets holds ({"hold": …}, see
// test_control.cpp), so that a test can act while a command is in progress;
// each hold is taken by the first call it matches. Zero otherwise.
std::chrono::milliseconds take_command_hold(std::string_view command, const Json& args);

// ---------------------------------------------------------------- schemes

struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;

// ---------------------------------------------------------------- events

// Focused and Blurred follow the window's activity (GTK's is-active): the
// keyboard focus came to the toplevel, or left it (a window manager's grab
// during its own move takes it too).
enum class WindowEventKind { CloseRequested, Destroyed, DragHover, DragDrop, DragCancel, Focused, Resized, Blurred };

struct WindowEvent {
  WindowEventKind kind;
  std::vector<std::string> paths;  // hovered and dropped file paths
  // For CloseRequested: set to true to keep the window open.
  bool* prevent_close = nullptr;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

// A way out asked from outside the program: `signal` is SIGTERM, SIGHUP or
// SIGINT, or 0 when the connection to the display was lost. Without a
// handler the process ends at once with code 0.
struct Termination {
  int signal = 0;
};
using TerminationHandler = std::function<void(const Termination&)>;

// ---------------------------------------------------------------- managed state

namespace detail {
void manage_any(std::type_index t, std::shared_ptr<void> value);
std::shared_ptr<void> state_any(std::type_index t);
}  // namespace detail

template <class T>
void manage(std::shared_ptr<T> value) {
  detail::manage_any(typeid(T), std::move(value));
}
template <class T>
std::shared_ptr<T> state() {
  return std::static_pointer_cast<T>(detail::state_any(typeid(T)));
}

// ---------------------------------------------------------------- engine

// The versions of the web engine and the toolkit in use ("2.50.1", "3.24.38").
struct EngineInfo {
  std::string webkit;
  std::string gtk;
};
EngineInfo engine_info();

// ---------------------------------------------------------------- the builder

struct Builder {
  std::string identifier;
  std::string product_name;
  WindowOptions main_window;
  // The pages' Content-Security-Policy; "{hashes}" inside it is replaced by
  // the inline-script hashes of the page served.
  std::string csp;
  // Where the web views keep their persistent data (IndexedDB, local storage).
  std::string web_data_dir;
  // Added to the identifier and user id that name the single-instance guard.
  std::string instance_key;
  // Runs at document start in the top frame of our own pages, right after the
  // bridge's script (the shell hands the pages its service origins this way).
  std::string page_script;

  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  std::function<void(const Window&)> on_page_load;
  std::function<Result<void>(const App&)> setup;
  std::function<void(const Window&, WindowEvent&)> on_window_event;
  std::function<void(const App&, RunEventKind)> on_run_event;
  // Runs on the main thread at each termination signal, and once at the
  // loss of the display on the thread that found it: then the main loop has
  // stopped for good, and the handler must end the process without the
  // display, the windows or the main thread.
  TerminationHandler on_termination;
  InvokeHandler invoke_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
};

// The toolkit's own texts (the file dialogs' labels, the folder names of their
// side bar) follow the interface language, Chinese, whatever the system's
// locale: the message catalogues are looked up in zh_CN, and the locale is
// set here rather than by the toolkit, with its messages never left at "C"
// (under "C" no catalogue is read). Formats, numbers and character types stay
// the system's. Call first thing in the process, before any thread exists.
void use_interface_language();

// Builds the application: draws the per-launch invoke key, takes the
// single-instance guard (a second launch hands over and exits 0), creates the
// main window hidden and runs the setup hook. An error is the build failure.
Result<void> build(Builder builder, int argc, char** argv);
// Runs the event loop until the last window is gone; returns the exit code.
int run();
// Ends the process at once.
[[noreturn]] void exit_now(int code);

// The identifier the host was built with (empty before build).
const std::string& identifier();

}  // namespace host
