/*
 * Routes a page's call to its table entry and sees that it gets an answer. dispatch_in finds the
 * command by binary search, then runs its body on the calling thread, posts it to a lane's strand,
 * or gives it to the blocking pool. The CommandCall carries the Responder along, so whoever owns
 * the call also owes the reply: send empties the sink, and the destructor answers with an error if
 * nothing did. The text helpers word the failures.
 */
#include "ipc/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "common/text.h"
#include "ipc/args.h"

namespace ipc {

using vorelin::fill;

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (sink_) sink_(false, Json("command dropped without a reply"));
    sink_ = std::move(o.sink_);
    // A moved-from std::function may still hold a target, so it is cleared; otherwise o's
    // destructor could answer a second time.
    o.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_(false, Json("command dropped without a reply"));
}

void Responder::send(CommandReply reply) {
  if (!sink_) return;
  // The sink is emptied before it is called, so a second send, even from inside the sink, finds
  // nothing and returns.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(reply.ok, reply.value);
}

void send_invoke_response(Responder& responder, CommandReply reply) { responder.send(std::move(reply)); }

Json to_invoke_error(const std::string& text) { return Json(text); }

std::string not_found_text(std::string_view command) { return fill("command {} not found", command); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fill("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fill("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fill("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fill("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fill("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      // dump keeps the fraction, so 5.0 reads as 5.0 and not like the integer 5.
      return fill("floating point `{}`", v.dump());
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      // The limit counts bytes, so the cut can split a UTF-8 character; hence lossy_utf8 before
      // the ellipsis is added.
      if (s.size() > 64) s = vorelin::lossy_utf8(s.substr(0, 64)) + "…";
      return fill("string {}", Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

vorelin::Error invalid_type(const Json& v, const char* expected) {
  return vorelin::err(fill("invalid type: {}, expected {}", describe_json(v), expected));
}

vorelin::Error invalid_value(const Json& v, const char* expected) {
  return vorelin::err(fill("invalid value: {}, expected {}", describe_json(v), expected));
}

// JSON has no NaN or infinity, so those become null.
Json to_reply(double v) { return std::isfinite(v) ? Json(v) : Json(); }

namespace detail {
// Null means that args is no object or lacks the key; a key present with a JSON null gives a valid
// pointer. The pointer reaches into args and lives no longer than it.
const Json* find_key(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace detail

namespace {

host::Strand& lane_strand(Lane lane) {
  // Made once and kept for the life of the process: tasks may still be
  // running in them while it ends.
  static host::Strand* files = new host::Strand();
  static host::Strand* screen = new host::Strand();
  static host::Strand* other = new host::Strand();
  switch (lane) {
    case Lane::Files:
      return *files;
    case Lane::Screen:
      return *screen;
    // A queued command left at Lane::NotQueued lands here, in a third strand.
    default:
      return *other;
  }
}

}  // namespace

// The table must be sorted by name and outlive its tasks, which keep a pointer into it.
void dispatch_in(std::span<const Command> table, CommandCall call) {
  const std::string& name = call.command;
  const Command* found = nullptr;
  // Command names are 8 to 32 bytes; anything else is unknown at once.
  if (name.size() >= 8 && name.size() <= 32) {
    auto it = std::lower_bound(table.begin(), table.end(), std::string_view(name),
                               [](const Command& c, std::string_view n) { return c.name < n; });
    if (it != table.end() && it->name == name) found = &*it;
  }
  if (!found) {
    send_invoke_response(call.responder, CommandReply{false, to_invoke_error(not_found_text(name))});
    return;
  }
  const Command* cmd = found;
  // Read here because call is moved from below.
  const auto hold = host::take_command_hold(cmd->name, call.args);  // tests only
  if (cmd->mode == Mode::Sync) {
    if (hold.count()) std::this_thread::sleep_for(hold);
    cmd->run(call);
    return;
  }
  // The task owns the call from here; the dispatcher returns at once.
  auto shared = std::make_shared<CommandCall>(std::move(call));
  if (cmd->mode == Mode::Queued) {
    auto task = [shared, cmd] { cmd->run(*shared); };
    // A held call waits before it joins its lane, so that the calls behind it still run.
    if (hold.count())
      host::spawn_blocking([task = std::move(task), lane = cmd->lane, hold]() mutable {
        std::this_thread::sleep_for(hold);
        lane_strand(lane).post(std::move(task));
      });
    else
      lane_strand(cmd->lane).post(std::move(task));
    return;
  }
  host::spawn_blocking([shared, cmd, hold] {
    if (hold.count()) std::this_thread::sleep_for(hold);
    cmd->run(*shared);
  });
}

void invoke_dispatcher(CommandCall call) { dispatch_in(command_table(), std::move(call)); }

}  // namespace ipc
