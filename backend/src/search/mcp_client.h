// The client of the local search server: a child process speaking JSON-RPC
// 2.0, one message per line, over its standard streams (Model Context
// Protocol "2024-11-05").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace search {

// One running server. Owns the process: dropping the client stops it.
struct McpClient {
  platform::Child child;
  std::string read_buffer;  // bytes read from stdout but not yet consumed as lines
  uint64_t next_id = 0;

  McpClient() = default;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  McpClient(McpClient&& o) noexcept;
  McpClient& operator=(McpClient&& o) noexcept;
  ~McpClient();
};

// The managed state of the host: at most one client, under one mutex held
// for a whole exchange with the server.
struct McpState {
  std::mutex mu;
  std::optional<McpClient> client;
};

// Finds, starts and initialises a server. Does not wait for the reply to
// initialize; the first tool call skips it.
vorelin::Result<McpClient> mcp_connect();
vorelin::Result<void> mcp_write_message(McpClient& client, const vorelin::Json& message);
// Stops the server: kills its process group, waits, closes the pipes.
void drop_mcp_client(McpClient& client);
// Takes the client out of the managed state and stops its server; waits for
// an exchange in progress to end.
void stop_search_server();

}  // namespace search
