// The one channel through which every page calls the back end: match the
// command name, read its arguments, run its body, send exactly one reply.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "host/host.h"

namespace ipc {

using vorelin::Json;

struct CommandReply {
  bool ok = true;
  Json value;  // the result, or the error value (a JSON string for our failures)
};

// The calling window plus the page's one-shot callbacks. Exactly one reply is
// sent through it; a responder dropped without a reply answers with an
// error, so that no page promise is left hanging.
class Responder {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& o) noexcept : sink_(std::move(o.sink_)) { o.sink_ = nullptr; }
  Responder& operator=(Responder&& o) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(CommandReply reply);
  bool consumed() const { return !sink_; }

 private:
  Sink sink_;
};

// One page call on its way through the dispatcher.
struct CommandCall {
  host::Window window;
  std::string command;
  Json args;
  Responder responder;
};

// Where a command's body runs (backend/README.md, "Where a command runs").
enum class Mode {
  Sync,    // on the main thread, at once: short work with windows, flags and slots
  Queued,  // on the task pool, one call at a time in its lane, in the order the calls came
  Async,   // on the blocking pool, each call in a task of its own
};

// The lanes of queued commands. Calls of one lane never overlap and keep
// their order; the lanes run beside each other.
enum class Lane {
  NotQueued,  // sync and async commands
  Files,      // everything that reads or writes files or folders
  Screen,     // screen captures
};

// One parameter of a command as its row declares it: a named argument
// (key, type, optional) or a context parameter (empty key; type "window",
// "app" or "state").
struct ParamInfo {
  std::string key;
  std::string type;
  bool optional = false;
};

struct Command {
  std::string_view name;
  Mode mode;
  std::function<void(CommandCall&)> run;  // reads the arguments, runs the body, replies
  std::vector<ParamInfo> params;          // in the body's order
  Lane lane = Lane::NotQueued;            // for queued commands
};

// The program's command table, sorted by name.
std::span<const Command> command_table();

// Hands one call to the program's command table.
void invoke_dispatcher(CommandCall call);
// The same over any sorted table (tests use small tables of their own).
void dispatch_in(std::span<const Command> table, CommandCall call);

// Sends a finished reply through the responder, consuming it.
void send_invoke_response(Responder& responder, CommandReply reply);
// A body's error text as the failure value: a JSON string holding it unchanged.
Json to_invoke_error(const std::string& text);

// The host's texts for the dispatcher's own failures.
std::string not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace ipc
