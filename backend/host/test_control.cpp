// The end-to-end test control channel.
//
// When VORELIN_TEST_CONTROL names a path, the program listens on a Unix
// socket there (mode 0600). Each request is one line of JSON
// {"window": "<label>", "js": "<code>"}; the code runs as the body of an
// async function in that window's page, and the reply is one line
// {"ok": true, "value": <JSON>} or {"ok": false, "error": "<text>"}.
// {"tray": "<item id>"} picks a tray menu item as the user would ("" clicks
// the icon, null picks nothing) and answers the tray's state, for desktops
// without a tray host. {"hold": {"command", "args", "ms"}} holds the next call
// of that command whose arguments include `args` (an object, {} for any) for
// `ms` where its body runs. {"dialogs": true} answers the file dialogs on the
// screen (open_file_dialogs). Without the variable nothing listens.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/tray.h"

namespace host {

using vorelin::Json;

namespace {

// Holds set through the channel, taken by the calls they match.
struct CommandHold {
  std::string command;
  Json args;
  std::chrono::milliseconds ms;
};
std::mutex g_holds_mu;
std::vector<CommandHold> g_holds;

bool matches(const Json& want, const Json& args) {
  if (!want.is_object() || !args.is_object()) return false;
  for (auto& [k, v] : want.items()) {
    auto it = args.find(k);
    if (it == args.end() || *it != v) return false;
  }
  return true;
}

// A client that gave up on its request and went away must not take the
// program down with SIGPIPE when the late answer is written.
bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void serve_connection(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    auto nl = buf.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    Json req = Json::parse(line, nullptr, false);
    Json reply;
    if (req.is_object() && req["hold"].is_object() && req["hold"]["command"].is_string() &&
        req["hold"]["ms"].is_number_unsigned()) {
      const Json& h = req["hold"];
      std::lock_guard lock(g_holds_mu);
      g_holds.push_back({h["command"].get<std::string>(), h.value("args", Json::object()),
                         std::chrono::milliseconds(h["ms"].get<uint64_t>())});
      reply = Json{{"ok", true}, {"value", nullptr}};
    } else if (req.is_object() && req.contains("dialogs") && req["dialogs"] == true) {
      reply = Json{{"ok", true}, {"value", open_file_dialogs()}};
    } else if (req.is_object() && req.contains("tray")) {
      if (req["tray"].is_string()) tray_activate(req["tray"].get<std::string>());
      Json items = Json::array();
      for (auto& it : tray_menu()) items.push_back(Json{{"id", it.id}, {"label", it.label}});
      reply = Json{{"ok", true}, {"value", Json{{"exists", tray_exists()}, {"items", items}}}};
    } else if (!req.is_object() || !req["window"].is_string() || !req["js"].is_string()) {
      reply = Json{{"ok", false}, {"error", "request must be {\"window\", \"js\"}"}};
    } else {
      std::promise<Json> done;
      auto fut = done.get_future();
      eval_in_window(req["window"].get<std::string>(), req["js"].get<std::string>(),
                     [&done](bool ok, const Json& v) {
                       done.set_value(ok ? Json{{"ok", true}, {"value", v}} : Json{{"ok", false}, {"error", v}});
                     });
      reply = fut.get();
    }
    if (!write_all(fd, reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) break;
  }
  ::close(fd);
}

}  // namespace

std::chrono::milliseconds take_command_hold(std::string_view command, const Json& args) {
  std::lock_guard lock(g_holds_mu);
  for (auto it = g_holds.begin(); it != g_holds.end(); ++it) {
    if (it->command == command && matches(it->args, args)) {
      auto ms = it->ms;
      g_holds.erase(it);
      return ms;
    }
  }
  return std::chrono::milliseconds(0);
}

void start_test_control() {
  const char* path = std::getenv("VORELIN_TEST_CONTROL");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "[test-control] socket path too long: %s\n", path);
    return;
  }
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mode_t old = umask(077);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!ok || ::listen(fd, 16) != 0 || chmod(path, 0600) != 0) {
    std::fprintf(stderr, "[test-control] cannot listen on %s: %s\n", path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  std::thread([fd] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread(serve_connection, c).detach();
    }
  }).detach();
}

}  // namespace host
