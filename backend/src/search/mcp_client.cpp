#include "search/mcp_client.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/text.h"
#include "component/component_store.h"
#include "host/host.h"
#include "platform/platform.h"

namespace search {

namespace fs = std::filesystem;
using vorelin::err;
using vorelin::fill;
using vorelin::Json;

McpClient::McpClient(McpClient&& o) noexcept
    : child(o.child), read_buffer(std::move(o.read_buffer)), next_id(o.next_id) {
  o.child = platform::Child{};
}

McpClient& McpClient::operator=(McpClient&& o) noexcept {
  if (this != &o) {
    drop_mcp_client(*this);
    child = o.child;
    read_buffer = std::move(o.read_buffer);
    next_id = o.next_id;
    o.child = platform::Child{};
  }
  return *this;
}

McpClient::~McpClient() { drop_mcp_client(*this); }

void drop_mcp_client(McpClient& client) {
  if (client.child.pid > 0) {
    platform::kill_group(client.child);
    platform::wait_child(client.child);
  }
  platform::close_pipes(client.child);
  client.child = platform::Child{};
  client.read_buffer.clear();
}

void stop_search_server() {
  auto state = host::state<McpState>();
  if (!state) return;
  std::optional<McpClient> client;
  {
    std::lock_guard lock(state->mu);
    client = std::move(state->client);
    state->client.reset();
  }
  // the client's destructor stops the server, outside the lock
}

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// How to start the server: the search component first, then a separately
// installed server program.
vorelin::Result<platform::SpawnSpec> find_server() {
  if (auto version = component::component_current_version("search")) {
    if (auto dir = component::component_version_dir("search", *version)) {
      fs::path run = *dir / "run.py";
      if (is_regular(run)) {
        std::optional<fs::path> py;
        if (fs::path own = component::python_in(*dir); fs::is_regular_file(own)) py = own;
        if (!py) py = component::find_python_exe();
        if (py) {
          fs::path home = *dir / "home";
          std::error_code ec;
          fs::create_directories(home, ec);
          platform::SpawnSpec spec;
          spec.program = *py;
          spec.args = {run.string()};
          spec.env_set = {{"PYTHONIOENCODING", "utf-8"}, {"USERPROFILE", home.string()}, {"HOME", home.string()}};
          return spec;
        }
      }
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  auto exe = platform::executable_path();
  const char* not_installed = "本地搜索组件未安装（也可安装 Quarrix 后确认 quarrix_env/bin/quarrix-server 存在）";
  if (ec || !exe || !exe->has_parent_path()) return err(not_installed);
  fs::path exe_dir = exe->parent_path();
  const fs::path candidates[] = {
      cwd / ".." / "quarrix_env" / "bin" / "quarrix-server",
      exe_dir / "quarrix_env" / "bin" / "quarrix-server",
      exe_dir / ".." / ".." / ".." / "quarrix_env" / "bin" / "quarrix-server",
      exe_dir / "bin" / "quarrix-server",
      cwd / "bin" / "quarrix-server",
  };
  for (auto& c : candidates) {
    if (!exists_any(c)) continue;
    platform::SpawnSpec spec;
    spec.program = c;
    spec.env_set = {{"PYTHONIOENCODING", "utf-8"}};
    return spec;
  }
  return err(not_installed);
}

}  // namespace

vorelin::Result<void> mcp_write_message(McpClient& client, const Json& message) {
  std::string line;
  try {
    line = message.dump() + "\n";
  } catch (const std::exception& e) {
    return err(fill("序列化请求失败: {}", e.what()));
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(client.child.in, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fill("写入子进程失败: {}", vorelin::os_error_text(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

vorelin::Result<McpClient> mcp_connect() {
  auto spec = find_server();
  if (!spec) return spec.take_error();
  spec->pipe_stdin = true;
  spec->pipe_stdout = true;
  spec->pipe_stderr = false;
  auto child = platform::spawn_process(*spec);
  if (!child) return err(fill("启动搜索服务失败: {}", child.error()));
  McpClient client;
  client.child = *child;
  if (client.child.in < 0) return err("无法获取子进程 stdin");
  if (client.child.out < 0) return err("无法获取子进程 stdout");

  Json init;
  init["jsonrpc"] = "2.0";
  init["id"] = 1;
  init["method"] = "initialize";
  init["params"] = Json{{"protocolVersion", "2024-11-05"},
                        {"capabilities", Json::object()},
                        {"clientInfo", Json{{"name", "orbisk"}, {"version", "0.1.0"}}}};
  if (auto st = mcp_write_message(client, init); !st) return st.take_error();
  client.next_id = 1;
  Json initialized;
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  if (auto st = mcp_write_message(client, initialized); !st) return st.take_error();
  return client;
}

}  // namespace search
