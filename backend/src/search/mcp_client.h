// The client of the local search server: a child process speaking JSON-RPC
// 2.0, one message per line, over its standard streams (Model Context
// Protocol "2024-11-05"), with the tools "web_search" and "web_fetch".
//
// The server is the "search" component (its run.py run by its Python) or a
// separately installed "quarrix_env/bin/quarrix-server" beside the program.
// At most one runs; the program holds it in the managed state `McpState`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace search {

using Clock = std::chrono::steady_clock;

// One running server. Owns the process: dropping the client stops it.
struct McpClient {
  platform::Child child;
  std::string read_buffer;  // bytes read from stdout but not yet consumed as lines
  uint64_t next_id = 0;     // the id of the last request sent; 1 after the handshake
  // Set when the server can no longer be talked to (its output ended, a
  // write failed, a reply did not come in time): the client is dropped.
  bool dead = false;

  McpClient() = default;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  McpClient(McpClient&& o) noexcept;
  McpClient& operator=(McpClient&& o) noexcept;
  ~McpClient();
};

// The managed state of the host: at most one client. `mu` is held for a
// whole exchange with the server (connect, write, read). The search commands
// and the stop write `client`; `group` names the running server's process
// group so that a stop can end an exchange in progress without waiting for
// its lock (written under `group_mu` by whoever puts a client in or takes it
// out, before the process is reaped).
struct McpState {
  std::timed_mutex mu;
  std::optional<McpClient> client;
  std::mutex group_mu;
  pid_t group = -1;
};

// How long a tool call may take, the wait for the state's lock included.
inline constexpr std::chrono::seconds kSearchDeadline{30};
inline constexpr std::chrono::seconds kScrapeDeadline{60};

// How to start a server: the search component's run.py with its Python,
// else the first regular executable file among, beside `exe_dir`,
// "quarrix_env/bin/quarrix-server", "../../../quarrix_env/bin/quarrix-server"
// and "bin/quarrix-server".
vorelin::Result<platform::SpawnSpec> find_search_server(const std::filesystem::path& exe_dir);
// Finds, starts and initialises a server. Does not wait for the reply to
// initialize; the first tool call skips it.
vorelin::Result<McpClient> mcp_connect();
vorelin::Result<void> mcp_write_message(McpClient& client, const vorelin::Json& message,
                                        Clock::time_point deadline = Clock::time_point::max());
// One tool call: writes the request with the next id and reads lines until
// its reply. Answers the tool's `result` (null when absent) or an error
// text; marks the client dead when the server cannot be talked to any more.
vorelin::Result<vorelin::Json> mcp_call_tool(McpClient& client, const std::string& tool, const vorelin::Json& arguments,
                                             Clock::time_point deadline = Clock::time_point::max());
// Stops the server: kills its process group, waits, closes the pipes.
void drop_mcp_client(McpClient& client);

// Locks the state (until the deadline), connects when it holds no client,
// calls the tool and drops a client that died on the way.
vorelin::Result<vorelin::Json> call_search_tool(McpState& state, const std::string& tool,
                                                const vorelin::Json& arguments, Clock::time_point deadline);
// Takes the client out of the state and stops its server; an exchange in
// progress ends at once (its server is killed first).
void stop_mcp_state(McpState& state);
// The same for the program's managed state; nothing when none is registered.
void stop_search_server();

// Commands.
// {query, max_results}: max_results 10 when absent, limited to 1..20.
vorelin::Result<vorelin::Json> mcp_search(const std::string& query, const std::optional<uint8_t>& max_results,
                                          const std::shared_ptr<McpState>& state);
// {url}: only absolute http and https addresses reach the server.
vorelin::Result<vorelin::Json> mcp_scrape(const std::string& url, const std::shared_ptr<McpState>& state);
vorelin::Result<void> zq_search_reload(const std::shared_ptr<McpState>& state);

// Whether a text is an absolute http or https address.
bool is_http_url(const std::string& url);

}  // namespace search
