// What the GTK host's own files share: the window records, the host's
// process-wide state, and the few helpers that the windows, the page scheme,
// the bridge and the start-up call across files. Nothing here is public: the
// rest of the program sees only host.h.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/uploads.h"

namespace host::gtk {

inline constexpr const char* kPageScheme = "vorelin";
inline constexpr const char* kPageOrigin = "vorelin://localhost";

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowOptions opts;
  // Drag-and-drop bookkeeping (GTK reports a leave before every drop).
  bool drag_hovering = false;
  bool drop_pending = false;
  guint leave_timer = 0;
  std::vector<std::string> hover_paths;
  unsigned long hover_source = 0;  // the X window the hovering drag comes from
  // The paths of a drag whose leave timed out: the drop GTK sends after its
  // leave can come later than that on a loaded machine, and WebKit does not
  // ask for the data again.
  std::vector<std::string> left_paths;
  unsigned long left_source = 0;
  // The mouse and the painted area (set_ignore_cursor, set_painted).
  bool ignore_cursor = false;
  bool has_painted = false;
  std::vector<Rect> painted;
  std::optional<std::vector<Rect>> painted_input;
};

struct HostState {
  Builder builder;
  std::string key;  // the per-launch invoke key, Z85
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowRec*> windows;  // main thread only
  bool loop_running = false;
  bool exit_requested = false;
  Uploads uploads;  // large strings sent ahead of their invoke messages; main thread only
  ByteUploads byte_uploads;  // byte arrays sent the same way (any bytes, not text); main thread only
};

// The host's state, made on first use and never destroyed. Written by build()
// before the loop runs; afterwards the main thread only, except `key` and
// `main_thread`, which never change once build() set them.
HostState& S();

// windows_gtk.cpp: the open window labelled so, or null (main thread).
WindowRec* find_rec(const std::string& label);
// Puts the window's X shapes (bounding and input) in line with its
// click-through flag, its painted area and whether a compositing manager runs.
void apply_shapes(WindowRec& r);
// Keeps the focus of our windows through key grabs on the root.
void watch_focus_grabs();
// Chooses how the web processes paint the pages (read when they start).
void choose_page_painting();
// Hands an event to the window's page.
void deliver_event(WindowRec& r, std::string_view event, const Json& payload);
Result<Window> create_window_on_main(const WindowOptions& o);

// scheme_gtk.cpp: whether a URI is one of our own pages; the handlers of our
// page scheme and of the builder's schemes.
bool is_our_page_uri(const char* uri);
void on_page_request(WebKitURISchemeRequest* req, gpointer);
void on_custom_scheme(WebKitURISchemeRequest* req, gpointer data);

// bridge_gtk.cpp: a message from a window's page (`data` is its WindowRec).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

}  // namespace host::gtk
