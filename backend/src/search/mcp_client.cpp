/*
 * Runs the local search server as a child process and calls its tools with JSON-RPC messages, one
 * per line, over its stdin and stdout. A call takes the lock in McpState, starts the server if
 * there is none, writes its request and reads lines until the reply with its id arrives. A timeout
 * or broken pipe marks the client dead; the call then drops it, and the next call starts a new
 * server. The process group has a lock of its own, so stopping can kill the server while a call
 * still holds the main lock.
 */
#include "search/mcp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/outside_json.h"
#include "common/text.h"
#include "component/component_store.h"
#include "host/host.h"
#include "platform/platform.h"

namespace search {

namespace fs = std::filesystem;
using vorelin::err;
using vorelin::fill;
using vorelin::Json;

namespace {
constexpr const char* kNotInstalled = "本地搜索组件未安装，请在 设置 → 组件 里下载";
constexpr const char* kTimedOut = "本地搜索服务响应超时";
constexpr const char* kServerMissing =
    "本地搜索组件未安装（也可安装 Quarrix 后确认 quarrix_env/bin/quarrix-server 存在）";
}  // namespace

// The source gives up its child record, so that its destructor does not kill the server or close
// the pipes that now belong to this object.
McpClient::McpClient(McpClient&& o) noexcept
    : child(o.child), read_buffer(std::move(o.read_buffer)), next_id(o.next_id), dead(o.dead) {
  o.child = platform::Child{};
}

McpClient& McpClient::operator=(McpClient&& o) noexcept {
  if (this != &o) {
    // The server held so far must be stopped before its record is overwritten, or nothing would be
    // left to kill or reap it by.
    drop_mcp_client(*this);
    child = o.child;
    read_buffer = std::move(o.read_buffer);
    next_id = o.next_id;
    dead = o.dead;
    o.child = platform::Child{};
  }
  return *this;
}

McpClient::~McpClient() { drop_mcp_client(*this); }

// Kills first and waits after, so the wait is for a process already told to end and leaves no
// zombie. The record is then reset, which makes a second call harmless: the destructor may run on
// a client that was already dropped.
void drop_mcp_client(McpClient& client) {
  if (client.child.pid > 0) {
    platform::kill_group(client.child);
    platform::wait_child(client.child);
  }
  platform::close_pipes(client.child);
  client.child = platform::Child{};
  client.read_buffer.clear();
}

namespace {

// symlink_status does not follow links, so a symbolic link is refused even when it points to a
// regular file. A failed lookup also counts as no.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

// An active search component is preferred. If its folder, script or a Python to run it is missing,
// the search goes on to the server program beside the executable.
vorelin::Result<platform::SpawnSpec> find_search_server(const fs::path& exe_dir) {
  if (auto version = component::active_version("search")) {
    if (auto dir = component::component_version_dir("search", *version)) {
      fs::path run = *dir / "run.py";
      if (is_regular(run)) {
        std::optional<fs::path> py;
        std::error_code ec;
        // Here status does follow links, unlike is_regular, because the python in an environment
        // folder is often a symbolic link.
        if (fs::path own = component::python_in(*dir); fs::is_regular_file(fs::status(own, ec))) py = own;
        if (!py) py = component::find_python_exe();
        if (py) {
          // The server gets a home folder inside the component's version folder, so files it puts
          // under its home stay there instead of in the user's own. A failure to create it is
          // ignored.
          fs::path home = *dir / "home";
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
  // Only beside the executable, never the current folder: a folder the
  // program was merely started in must not decide what it runs.
  const fs::path candidates[] = {
      exe_dir / "quarrix_env" / "bin" / "quarrix-server",
      exe_dir / ".." / ".." / ".." / "quarrix_env" / "bin" / "quarrix-server",
      exe_dir / "bin" / "quarrix-server",
  };
  for (auto& c : candidates) {
    // A candidate that is not executable is passed over, so a later one can still be used.
    if (!is_regular(c) || ::access(c.c_str(), X_OK) != 0) continue;
    platform::SpawnSpec spec;
    spec.program = c;
    spec.env_set = {{"PYTHONIOENCODING", "utf-8"}};
    return spec;
  }
  return err(kServerMissing);
}

namespace {

// Milliseconds left until the deadline, for poll(): -1 for no deadline.
int poll_timeout(Clock::time_point deadline) {
  // poll() takes -1 as waiting without limit. The largest time point is handled before the
  // subtraction.
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and report a timeout before the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// The next line of the server's output (without its "\n"), or an error.
vorelin::Result<std::string> read_line(McpClient& client, Clock::time_point deadline) {
  for (;;) {
    // The buffer is looked at before waiting, because one read may bring several lines. After
    // "A\nB\n", the first call returns "A" and the second "B" without touching the pipe; a half
    // line stays until its rest arrives.
    if (auto nl = client.read_buffer.find('\n'); nl != std::string::npos) {
      std::string line = client.read_buffer.substr(0, nl);
      client.read_buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{client.child.out, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      client.dead = true;
      return err(fill("读取子进程失败: {}", vorelin::os_error_text(errno)));
    }
    if (ready == 0) {
      // A timeout ends the use of this server, so call_search_tool replaces it rather than leaving
      // the next call behind a stuck one.
      client.dead = true;
      return err(kTimedOut);
    }
    char buf[8192];
    ssize_t n = ::read(client.child.out, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      client.dead = true;
      return err(fill("读取子进程失败: {}", vorelin::os_error_text(errno)));
    }
    // Zero bytes means the write end of the pipe is closed, as happens when the server exits or is
    // killed by stop_mcp_state.
    if (n == 0) {
      client.dead = true;
      return err("quarrix 进程已退出（连接中断）");
    }
    client.read_buffer.append(buf, static_cast<size_t>(n));
  }
}

// Whether a reply's id is the non-negative integer `id`.
bool id_matches(const Json& reply, uint64_t id) {
  auto it = reply.find("id");
  if (it == reply.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == id;
  // The sign is checked before the cast, or -1 would turn into a huge unsigned id. Ids given as
  // text or as fractions do not match.
  if (it->is_number_integer()) return it->get<int64_t>() >= 0 && static_cast<uint64_t>(it->get<int64_t>()) == id;
  return false;
}

// Takes group_mu only for the assignment, so stop_mcp_state can get at the group without waiting
// for a running call.
void publish_group(McpState& state, pid_t group) {
  std::lock_guard lock(state.group_mu);
  state.group = group;
}

}  // namespace

vorelin::Result<void> mcp_write_message(McpClient& client, const Json& message, Clock::time_point deadline) {
  std::string line;
  try {
    // Serialised in full before the first byte is written: a failure here leaves the pipe in step,
    // so the client is not marked dead. Line breaks inside strings are escaped, so the one added
    // here is the only one and ends the message.
    line = message.dump() + "\n";
  } catch (const std::exception& e) {
    return err(fill("序列化请求失败: {}", e.what()));
  }
  size_t off = 0;
  // The pipe may take just part of the line, so writing goes on from the offset reached.
  while (off < line.size()) {
    ssize_t n = ::write(client.child.in, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The server is not reading: wait for room until the deadline.
        pollfd p{client.child.in, POLLOUT, 0};
        int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready == 0) {
          client.dead = true;
          return err(kTimedOut);
        }
        continue;
      }
      // Part of the line may already be in the pipe, and a new message after it would be garbled,
      // so the client cannot be used again.
      client.dead = true;
      return err(fill("写入子进程失败: {}", vorelin::os_error_text(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

vorelin::Result<McpClient> mcp_connect() {
  auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return err(kServerMissing);
  auto spec = find_search_server(exe->parent_path());
  if (!spec) return spec.take_error();
  spec->pipe_stdin = true;
  spec->pipe_stdout = true;
  // Only the two pipes served here are asked for; nothing in this code would empty one for stderr.
  spec->pipe_stderr = false;
  auto child = platform::spawn_process(*spec);
  if (!child) return err(fill("启动搜索服务失败: {}", child.error()));
  McpClient client;
  client.child = *child;
  // From here on each early return destroys the client, which also stops the server just started.
  if (client.child.in < 0) return err("无法获取子进程 stdin");
  if (client.child.out < 0) return err("无法获取子进程 stdout");
  // Writes wait on poll() with the call's deadline, never in write().
  ::fcntl(client.child.in, F_SETFL, ::fcntl(client.child.in, F_GETFL) | O_NONBLOCK);

  Json init;
  init["jsonrpc"] = "2.0";
  init["id"] = 1;
  init["method"] = "initialize";
  init["params"] = Json{{"protocolVersion", "2024-11-05"},
                        {"capabilities", Json::object()},
                        {"clientInfo", Json{{"name", "orbisk"}, {"version", "0.1.0"}}}};
  if (auto st = mcp_write_message(client, init); !st) return st.take_error();
  // Id 1 belongs to initialize, so the first tool call uses 2. The reply to initialize is not read
  // here; mcp_call_tool skips it later by its id.
  client.next_id = 1;
  Json initialized;
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  if (auto st = mcp_write_message(client, initialized); !st) return st.take_error();
  return client;
}

vorelin::Result<Json> mcp_call_tool(McpClient& client, const std::string& tool, const Json& arguments,
                                    Clock::time_point deadline) {
  // A fresh id per call on this client is what lets a late reply to an earlier call be told from
  // the one wanted.
  uint64_t id = ++client.next_id;
  Json call;
  call["jsonrpc"] = "2.0";
  call["id"] = id;
  call["method"] = "tools/call";
  call["params"] = Json{{"name", tool}, {"arguments", arguments}};
  if (auto st = mcp_write_message(client, call, deadline); !st) return st.take_error();
  for (;;) {
    auto line = read_line(client, deadline);
    if (!line) return line.take_error();
    if (vorelin::trim_ascii(*line).empty()) continue;
    auto parsed = vorelin::parse_outside_json(*line);
    // An unreadable line fails this call but does not mark the client dead, so the server stays in
    // use and a later reply to this id is skipped by the next call.
    if (!parsed) return err(fill("解析响应失败: {}", parsed.error()));
    Json& reply = *parsed;
    // Notifications, the initialize reply and replies to calls given up earlier.
    if (!reply.is_object() || !id_matches(reply, id)) continue;
    if (auto e = reply.find("error"); e != reply.end()) return err(fill("MCP 错误: {}", e->dump()));
    // A reply without a result counts as success with null.
    Json result = reply.contains("result") ? reply["result"] : Json();
    if (result.is_object()) {
      // A tool can fail inside a successful reply; only a boolean true in isError counts as that.
      auto flag = result.find("isError");
      if (flag != result.end() && flag->is_boolean() && flag->get<bool>())
        return err(fill("MCP 工具执行失败: {}", result.dump()));
    }
    return result;
  }
}

vorelin::Result<Json> call_search_tool(McpState& state, const std::string& tool, const Json& arguments,
                                       Clock::time_point deadline) {
  std::unique_lock lock(state.mu, std::defer_lock);
  // Waiting for another call uses up the same deadline as the exchange itself, so a queued call
  // can time out without having sent anything.
  if (!lock.try_lock_until(deadline)) return err(kTimedOut);
  if (!state.client) {
    auto client = mcp_connect();
    // Whatever kept the server from starting, the caller gets the one message about the missing
    // component.
    if (!client) return err(kNotInstalled);
    state.client.emplace(std::move(*client));
    // Published before the exchange begins, so stop_mcp_state has a group to kill while this call
    // is waiting for its reply.
    publish_group(state, state.client->child.pid);
  }
  auto result = mcp_call_tool(*state.client, tool, arguments, deadline);
  // The group is withdrawn before the client is destroyed. Once the process is reaped its number
  // may be given to another one, which a late stop would then kill.
  if (state.client->dead) {
    // The next call starts a new server, whose first tool call is id 2 again.
    publish_group(state, -1);
    state.client.reset();
  }
  return result;
}

void stop_mcp_state(McpState& state) {
  {
    // Ends an exchange in progress now: its read sees the end of the output.
    std::lock_guard lock(state.group_mu);
    // A negative pid addresses the whole group. The check keeps out 0, which would signal our own
    // group, and the -1 that stands for no server.
    if (state.group > 0) ::kill(-state.group, SIGKILL);
  }
  std::optional<McpClient> client;
  {
    // Waits for the call whose server was just killed to notice and let go. A server found here
    // may also have been started since.
    std::lock_guard lock(state.mu);
    publish_group(state, -1);
    client = std::move(state.client);
    // Moving out of an optional leaves it engaged, so it is emptied by hand; otherwise the next
    // call would take the hollow client for a running one.
    state.client.reset();
  }
  // the client's destructor reaps the server, outside the lock
}

void stop_search_server() {
  if (auto state = host::state<McpState>()) stop_mcp_state(*state);
}

bool is_http_url(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t rest;
  if (lower.starts_with("http://"))
    rest = 7;
  else if (lower.starts_with("https://"))
    rest = 8;
  else
    return false;
  // Refuses spaces, control characters and DEL anywhere in the address; bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t host_end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, host_end == std::string::npos ? std::string::npos : host_end - rest);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return !authority.empty() && authority[0] != ':';
}

vorelin::Result<Json> mcp_search(const std::string& query, const std::optional<uint8_t>& max_results,
                                 const std::shared_ptr<McpState>& state) {
  // Without a number 10 results are asked for; 0 becomes 1 and 50 becomes 20.
  int count = max_results ? std::clamp<int>(*max_results, 1, 20) : 10;
  return call_search_tool(*state, "web_search", Json{{"query", query}, {"max_results", count}},
                          Clock::now() + kSearchDeadline);
}

vorelin::Result<Json> mcp_scrape(const std::string& url, const std::shared_ptr<McpState>& state) {
  if (!is_http_url(url)) return err("只能抓取 http/https 网页");
  return call_search_tool(*state, "web_fetch", Json{{"url", url}}, Clock::now() + kScrapeDeadline);
}

vorelin::Result<void> zq_search_reload(const std::shared_ptr<McpState>& state) {
  // Only stops the server. The next search starts one through find_search_server, and so picks up
  // the component version active by then.
  stop_mcp_state(*state);
  return {};
}

}  // namespace search
