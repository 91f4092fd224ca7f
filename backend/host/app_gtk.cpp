// The GTK host's start and run: the process-wide state, the threads (dispatch
// onto the main loop), managed state, the single-instance guard, build() and
// run().
#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "common/outside_json.h"
#include "common/text.h"
#include "host/host.h"
#include "host/host_gtk_internal.h"
#include "host/host_internal.h"
#include "host/tray.h"
#include "platform/display_session.h"
#include "platform/platform.h"

namespace host {

using vorelin::err;
using namespace gtk;

namespace gtk {

HostState& S() {
  static HostState* s = new HostState();
  return *s;
}

}  // namespace gtk

namespace {

std::mutex g_state_mu;
std::unordered_map<std::type_index, std::shared_ptr<void>> g_managed;

std::string z85_encode(const unsigned char* data, size_t n) {
  static const char* alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) | (uint32_t(data[i + 2]) << 8) |
                 uint32_t(data[i + 3]);
    char chunk[5];
    for (int k = 4; k >= 0; --k) {
      chunk[k] = alphabet[v % 85];
      v /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

// ---------------------------------------------------------------- single instance

int g_instance_fd = -1;

sockaddr_un instance_address(socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = S().builder.identifier + "-" + std::to_string(platform::user_id());
  if (!S().builder.instance_key.empty()) name += "-" + S().builder.instance_key;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

gboolean on_instance_connection(gint fd, GIOCondition, gpointer) {
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  timeval tv{1, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos || text.size() > 1 << 20) break;
  }
  (void)!::write(c, "ok\n", 3);
  ::close(c);
  // Anyone of this user may connect: the message is read as outside text.
  auto parsed = vorelin::parse_outside_json(text);
  Json msg = parsed ? std::move(*parsed) : Json();
  std::vector<std::string> args;
  std::string cwd;
  if (msg.is_object()) {
    if (msg["args"].is_array())
      for (auto& a : msg["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
    if (msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
  }
  if (S().builder.on_second_instance) S().builder.on_second_instance(args, cwd);
  return G_SOURCE_CONTINUE;
}

// True when this launch is the first; a second launch hands over and exits 0.
bool take_single_instance(int argc, char** argv) {
  socklen_t len;
  sockaddr_un addr = instance_address(len);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no guard possible; run on
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
    g_instance_fd = fd;
    g_unix_fd_add(fd, G_IO_IN, on_instance_connection, nullptr);
    return true;
  }
  ::close(fd);
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(vorelin::lossy_utf8(argv[i]));
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    std::string line = Json{{"cwd", ec ? "" : vorelin::path_text(cwd)}, {"args", args}}.dump() + "\n";
    (void)!::write(c, line.data(), line.size());
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char ack[8];
    (void)!::read(c, ack, sizeof ack);
    ::close(c);
    exit_now(0);
  }
  // The name is taken but nobody answers: an abstract name is released with
  // its process, so this is a race with an exiting instance. Run on.
  if (c >= 0) ::close(c);
  return true;
}

void set_default_icon() {
  std::string png = app_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

int nonfatal_x_error(Display* d, XErrorEvent* e) {
  char text[256] = {0};
  XGetErrorText(d, e->error_code, text, sizeof text - 1);
  std::fprintf(stderr, "[x11] ignored error: %s (request %d.%d)\n", text, e->request_code, e->minor_code);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- public: threads

bool on_main_thread() { return std::this_thread::get_id() == S().main_thread; }

void dispatch(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void run_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  dispatch([&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

void flush_display() {
  run_on_main([] {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  });
}

namespace detail {
void manage_any(std::type_index t, std::shared_ptr<void> value) {
  std::lock_guard lock(g_state_mu);
  g_managed[t] = std::move(value);
}
std::shared_ptr<void> state_any(std::type_index t) {
  std::lock_guard lock(g_state_mu);
  auto it = g_managed.find(t);
  return it == g_managed.end() ? nullptr : it->second;
}
}  // namespace detail

const std::string& identifier() { return S().builder.identifier; }

void use_interface_language() {
  setenv("LANGUAGE", "zh_CN:zh", 1);
  if (!setlocale(LC_ALL, "")) std::fputs("[host] the system's locale is not installed; using \"C\"\n", stderr);
  const char* messages = setlocale(LC_MESSAGES, nullptr);
  // The C library reads no catalogue for the plain "C" locale, whatever LANGUAGE says; "C.UTF-8" is built in.
  if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
    setlocale(LC_MESSAGES, "C.UTF-8");
  gtk_disable_setlocale();
}

// ---------------------------------------------------------------- build and run

Result<void> build(Builder builder, int argc, char** argv) {
  S().main_thread = std::this_thread::get_id();
  S().builder = std::move(builder);

  unsigned char raw[16];
  if (!platform::random_bytes(raw, sizeof raw)) return err("no random bytes for the invoke key");
  S().key = z85_encode(raw, sizeof raw);

  // The host speaks Xlib to the display (key grabs, capture, the clipboard
  // owner): in a Wayland session GTK, here and in the web processes, must
  // still open the X display, through XWayland, and never the Wayland one.
  platform::use_x11_toolkit();
  if (!gtk_init_check(&argc, &argv)) return err("cannot open the display");
  XSetErrorHandler(nonfatal_x_error);
  watch_terminations(S().builder.on_termination);
  watch_focus_grabs();
  watch_compositor([](bool running) {
    std::fprintf(stderr, "[host] compositing manager %s\n", running ? "started" : "gone");
    for (auto& [label, rec] : S().windows) apply_shapes(*rec);
    // the pages draw themselves afresh: what the web views last drew was made for the other way of showing it
    App{}.emit_all("host:compositor", Json{{"running", running}});
  });
  set_default_icon();

  if (!take_single_instance(argc, argv)) return {};

  // read by the web processes when they start
  choose_page_painting();

  std::string data_dir = S().builder.web_data_dir.empty() ? "" : S().builder.web_data_dir + "/data";
  std::string cache_dir = S().builder.web_data_dir.empty() ? "" : S().builder.web_data_dir + "/cache";
  WebKitWebsiteDataManager* dm =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  S().context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(S().context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(S().context);
  webkit_web_context_register_uri_scheme(S().context, kPageScheme, on_page_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
  for (auto& [name, handler] : S().builder.schemes) {
    auto* h = new SchemeHandler(handler);  // lives as long as the process
    webkit_web_context_register_uri_scheme(S().context, name.c_str(), on_custom_scheme, h, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, name.c_str());
  }

  start_test_control();

  auto main = create_window_on_main(S().builder.main_window);
  if (!main) return main.take_error();
  // Dialogs are dark. GTK reads its theme again for this (tens of ms), so it
  // comes after the main page has started loading, while the web process starts.
  if (GtkSettings* gs = gtk_settings_get_default())
    g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (S().builder.setup) {
    auto st = S().builder.setup(App{});
    if (!st) return st;
  }
  return {};
}

int run() {
  S().loop_running = true;
  if (S().builder.on_run_event) S().builder.on_run_event(App{}, RunEventKind::Ready);
  if (!S().exit_requested) gtk_main();
  S().loop_running = false;
  if (S().builder.on_run_event) S().builder.on_run_event(App{}, RunEventKind::Exit);
  return 0;
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace host
