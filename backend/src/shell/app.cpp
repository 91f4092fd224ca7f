// The program's main: reads the command line, settles the folders that must
// be in place before any window exists, starts the search client, assembles
// the application on the host and runs its event loop.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "capture/freeze_frame.h"
#include "common/text.h"
#include "host/host.h"
#include "ipc/dispatcher.h"
#include "platform/display_session.h"
#include "platform/platform.h"
#include "search/mcp_client.h"
#include "shell/config.h"
#include "shell/events.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "shell/startup.h"
#include "store/data_dir.h"
#include "store/path_guard.h"

namespace shell {

namespace fs = std::filesystem;

bool has_autostart_flag(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a == "--autostart") return true;
  return false;
}

// Merges `src` into `dst`, replacing files of the same name. Stops at the first failure and leaves
// what was copied so far. `failure`, when given, receives the error code behind the text; the
// recursion passes it down, so it holds the code from the level that failed.
vorelin::Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst, std::error_code* failure) {
  std::error_code ec;
  auto failed = [&]() -> vorelin::Result<void> {
    if (failure) *failure = ec;
    return vorelin::err(vorelin::os_error_text(ec));
  };
  fs::create_directories(dst, ec);
  if (ec) return failed();
  fs::directory_iterator it(src, ec), end;
  if (ec) return failed();
  for (; it != end; it.increment(ec)) {
    if (ec) return failed();
    fs::path target = dst / it->path().filename();
    // Does not follow links: a link to a folder is copied as a link, so a link pointing back up
    // the tree cannot cause endless recursion.
    auto st = it->symlink_status(ec);
    if (ec) return failed();
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path(), target, failure); !r) return r;
    } else if (fs::is_symlink(st)) {
      // A symlink cannot be created over an existing entry. The error of the removal is
      // overwritten by that of the copy, which is the one that counts.
      fs::remove(target, ec);
      fs::copy_symlink(it->path(), target, ec);
      if (ec) return failed();
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return failed();
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here.
  if (ec) return failed();
  return {};
}

void migrate_legacy_backups(const fs::path& base) {
  std::error_code ec;
  fs::path mine = base / "backups";
  // Anything already at the new place, even a dangling link, ends the move, so later starts do
  // nothing here.
  if (fs::exists(fs::symlink_status(mine, ec))) return;
  fs::path old = base.parent_path() / kLegacyIdentifier / "backups";
  if (!fs::is_directory(fs::symlink_status(old, ec))) return;
  fs::create_directories(base, ec);
  // A rename cannot cross file systems; the fallback copies instead and leaves the old folder
  // where it is.
  fs::rename(old, mine, ec);
  if (ec) (void)copy_dir_recursive(old, mine);
}

namespace {

// Deletes the drag-out folder a previous run may have left behind.
void remove_stale_dragout() {
  auto dir = store::dragout_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

// A short, stable tag for the single-instance guard: two instances with
// different data homes are different users of the program.
std::string instance_key(const fs::path& base) {
  uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned so that non-ASCII ones are not sign-extended, and the product
  // wraps at 64 bits. The path is hashed as spelled. The result is 16 hex digits, zero-padded,
  // which with the closing NUL fill `buf`.
  for (unsigned char c : base.native()) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

void handle_invoke(host::InvokeMessage m) {
  ipc::CommandCall call{host::Window(m.window), std::move(m.command), std::move(m.args),
                        ipc::Responder(std::move(m.reply))};
  ipc::invoke_dispatcher(std::move(call));
}

}  // namespace

int run_main(int argc, char** argv) {
  host::use_interface_language();
  // Has to come before any other Xlib call for Xlib to be usable from several threads.
  XInitThreads();
  // WebAssembly threads in the pages need SharedArrayBuffer.
  setenv("JSC_useSharedArrayBuffer", "1", 1);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (has_autostart_flag(args)) launched_by_autostart.store(true);

  // Stays empty when the platform names no user data folder; the program then starts without the
  // migration, a web data folder or an instance key.
  std::optional<fs::path> base;
  if (auto roaming = platform::user_data_dir()) {
    base = *roaming / kIdentifier;
    // Comes before the base folder is published: a "backups" folder created there first would make
    // the migration return at once.
    migrate_legacy_backups(*base);
    store::base_dir.set(*base);
  }

  remove_stale_dragout();

  auto mcp = std::make_shared<search::McpState>();
  // A failure is no obstacle to starting, as a search connects by itself when the state holds no
  // client. No lock is needed yet, because `mcp` is shared only from host::manage on. The pid is
  // read before the client is moved away.
  if (auto client = search::mcp_connect()) {
    mcp->group = client->child.pid;
    mcp->client.emplace(std::move(*client));
  }

  host::Builder b;
  b.identifier = kIdentifier;
  b.product_name = kProductName;
  b.main_window = main_window_options();
  b.csp = content_security_policy();
  b.page_script = origins_page_script() + session_page_script(platform::display_session());
  if (base) {
    b.web_data_dir = (*base / "webview").string();
    b.instance_key = instance_key(*base);
  }
  b.on_second_instance = on_second_instance;
  b.on_page_load = [](const host::Window&) {};  // the view settings are applied when each view is made
  b.setup = setup_app;
  b.on_window_event = on_window_event;
  b.invoke_handler = handle_invoke;
  // The content security policy names this scheme for images and connections, so the two must
  // change together.
  b.schemes.emplace_back("zqfreeze", capture::serve_freeze_frame);
  b.on_run_event = on_run_event;
  b.on_termination = [](const host::Termination& t) { end_on_termination(host::App{}, t); };
  // Registered before the application is built and its loop runs, so that stop_search_server finds
  // this state.
  host::manage(mcp);

  auto built = host::build(std::move(b), argc, argv);
  if (!built) {
    std::fprintf(stderr, "构建应用失败: %s\n", built.error().c_str());
    host::exit_now(101);
  }
  int code = host::run();
  host::exit_now(code);
}

}  // namespace shell
