// The dispatcher and its argument readers, driven with page calls as the
// bridge delivers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ipc/args.h"
#include "ipc/dispatcher.h"
#include "ipc/flags.h"

using ipc::Json;
using namespace ipc;

namespace {

// What came back for one call, as the page would see it. The defaults (not ok, null, count 0)
// remain when nothing arrived in time. The thread is the one the reply callback ran on, which
// tells a reply sent by the caller's thread from one sent by a task or lane.
struct Reply {
  bool ok = false;
  Json value;
  int count = 0;
  std::thread::id thread;
};

// Sends one call and waits for its reply (at most 5 s); counts the replies.
Reply call_in(std::span<const Command> table, const std::string& name, Json args, int wait_extra_ms = 0) {
  // The callback shares ownership of the reply and the promise, so an answer that comes after the
  // 5 s wait still finds both alive.
  auto reply = std::make_shared<Reply>();
  auto got = std::make_shared<std::promise<void>>();
  auto fut = got->get_future();
  Responder responder([reply, got](bool ok, const Json& v) {
    // Only the first reply is kept and wakes the waiter. A further one just raises the count,
    // because a second set_value on the same promise would throw.
    if (++reply->count == 1) {
      reply->ok = ok;
      reply->value = v;
      reply->thread = std::this_thread::get_id();
      got->set_value();
    }
  });
  dispatch_in(table, CommandCall{host::Window("main"), name, std::move(args), std::move(responder)});
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
  // The pause leaves time for a repeated reply or a late side effect to show before the result is
  // copied.
  if (wait_extra_ms) std::this_thread::sleep_for(std::chrono::milliseconds(wait_extra_ms));
  return *reply;
}

// Uses the program's own table, so whatever these commands store stays set for later tests in the
// same process.
Reply call(const std::string& name, Json args = Json::object()) { return call_in(command_table(), name, std::move(args)); }

// Bodies of the fixture table: each echoes what it received.
Json echo_string(std::string a, std::optional<std::string> b) { return Json{{"a", a}, {"b", b ? Json(*b) : Json()}}; }
uint64_t echo_u64(uint64_t v) { return v; }
uint32_t echo_u32(uint32_t v) { return v; }
int32_t echo_i32(int32_t v) { return v; }
// An absent or null argument turns into "none", which cannot be mistaken for a number.
Json echo_u8(std::optional<uint8_t> v) { return v ? Json(*v) : Json("none"); }
int64_t echo_i64(int64_t v) { return v; }
double echo_f64(double v) { return v; }
Json echo_json(Json v) { return v; }
Json echo_map(std::map<std::string, std::string> m) { return Json(m); }
std::vector<std::string> echo_list(std::vector<std::string> v) { return v; }
vorelin::Result<std::string> fails(std::string why) { return vorelin::err(why); }
// JSON has no infinity; the serializer is expected to turn this into null.
double not_finite() { return std::numeric_limits<double>::infinity(); }
std::vector<std::string> empty_list() { return {}; }
std::optional<std::string> no_text() { return std::nullopt; }
std::optional<std::string> empty_text() { return std::string(); }
Json two_args(bool first, uint32_t second) { return Json{first, second}; }

// Shows whether the body ran at all. Atomic because the task's thread writes it while the test's
// thread reads it.
std::atomic<bool> async_body_ran{false};
std::string async_echo(std::string text) {
  async_body_ran = true;
  return text;
}

// Bodies of the lane rows: each notes when it starts and ends, on which
// thread, and how many bodies of its lane were running at once.
struct LaneLog {
  // Guards the events and both maps, which bodies of different lanes write from different threads.
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, int> running, most;
  void note(const std::string& lane, const std::string& event, int delta) {
    std::lock_guard lock(mu);
    events.push_back(event);
    // The running count changes first and its new value is compared with the peak. Two bodies one
    // after the other give 1, 0, 1, 0 and a peak of 1; if they overlapped, the count would reach 2
    // and the peak would keep it.
    most[lane] = std::max(most[lane], running[lane] += delta);
  }
};
LaneLog lane_log;
// Sleeps between the two notes without holding the log's lock, so a second body of the lane that
// started meanwhile would be logged and counted.
std::string lane_body(const std::string& lane, std::string tag, uint32_t ms) {
  lane_log.note(lane, "start " + tag, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  lane_log.note(lane, "end " + tag, -1);
  return tag;
}
std::string files_body(std::string tag, uint32_t ms) { return lane_body("files", std::move(tag), ms); }
std::string screen_body(std::string tag, uint32_t ms) { return lane_body("screen", std::move(tag), ms); }

// Built on first use and kept until the process ends, so the rows outlive calls still running on a
// task or lane thread. The wrapper of each row (sync, async, files, screen) decides where its body
// runs.
const std::vector<Command>& fixture() {
  static const std::vector<Command> t = [] {
    std::vector<Command> v = {
        async<&async_echo>("tst_async_echo", Req<std::string>{"text"}),
        sync<&echo_f64>("tst_echo_f64", Req<double>{"v"}),
        sync<&echo_i32>("tst_echo_i32", Req<int32_t>{"v"}),
        sync<&echo_i64>("tst_echo_i64", Req<int64_t>{"v"}),
        sync<&echo_json>("tst_echo_json", Req<Json>{"v"}),
        sync<&echo_list>("tst_echo_list", Req<std::vector<std::string>>{"v"}),
        sync<&echo_map>("tst_echo_map", Req<std::map<std::string, std::string>>{"v"}),
        sync<&echo_string>("tst_echo_string", Req<std::string>{"a"}, Opt<std::string>{"b"}),
        sync<&echo_u32>("tst_echo_u32", Req<uint32_t>{"v"}),
        sync<&echo_u64>("tst_echo_u64", Req<uint64_t>{"maxBytes"}),
        sync<&echo_u8>("tst_echo_u8", Opt<uint8_t>{"v"}),
        sync<&empty_list>("tst_empty_list"),
        sync<&empty_text>("tst_empty_text"),
        sync<&fails>("tst_fails", Req<std::string>{"why"}),
        files<&files_body>("tst_files_lane", Req<std::string>{"tag"}, Req<uint32_t>{"ms"}),
        sync<&no_text>("tst_no_text"),
        sync<&not_finite>("tst_not_finite"),
        screen<&screen_body>("tst_screen_lane", Req<std::string>{"tag"}, Req<uint32_t>{"ms"}),
        sync<&two_args>("tst_two_args", Req<bool>{"first"}, Req<uint32_t>{"second"}),
    };
    // tst_echo_u8 stands after tst_echo_u64 because names compare character by character and 8
    // sorts after 6. A new row has to take its place by the same rule.
    return v;  // written in name order
  }();
  return t;
}

Reply fx(const std::string& name, Json args) { return call_in(fixture(), name, std::move(args)); }

// A reply that is not a string gives false; get<std::string> on it would throw instead of failing
// the one expectation.
bool contains(const Json& v, const std::string& needle) {
  return v.is_string() && v.get<std::string>().find(needle) != std::string::npos;
}

}  // namespace

TEST(Dispatcher, UnknownNamesAreRejectedNamingTheCommandAsSent) {
  // Near misses must not match: upper case, a trailing space, cut-off names, the empty name and
  // one of 40 letters, longer than any name in the table may be. The error quotes the name
  // untrimmed, so the empty name leaves two spaces in a row in the text.
  for (std::string name : std::vector<std::string>{"ZQ_DATA_DIR", "zq_data_dir ", "zq_data", "zq_data_di", "x", "", std::string(40, 'z')}) {
    Reply r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json("command " + name + " not found")) << name;
    EXPECT_EQ(r.count, 1);
  }
}

// The extra key "show" is the one the matching setter reads, so a getter that took notice of it
// could change the answer. The expected true relies on the logo setting being at its default or
// put back to it.
TEST(Dispatcher, CommandWithoutParametersIgnoresExtraKeys) {
  Reply r = call("zq_get_quick_capture_logo", Json{{"whatever", 1}, {"show", false}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(true));
}

TEST(Dispatcher, CloseBehaviourStoresNothingUnlessBothArgumentsRead) {
  // The flags are process-wide, so they are set here first. Each starts at the opposite of what
  // the valid call below stores, so a value stored too early would show.
  ipc::close_to_tray = true;
  ipc::close_to_tray_asked = false;
  ipc::close_prefs_set = false;

  // The first argument reads well and only the second is missing; the flags must still be
  // untouched, so the body may not run until all arguments are read.
  Reply missing = call("zq_set_close_behavior", Json{{"closeToTray", false}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, Json("invalid args `closeToTrayAsked` for command `zq_set_close_behavior`: "
                                "command zq_set_close_behavior missing required key closeToTrayAsked"));
  Reply ill_typed = call("zq_set_close_behavior", Json{{"closeToTray", "yes"}, {"closeToTrayAsked", true}});
  EXPECT_FALSE(ill_typed.ok);
  EXPECT_TRUE(contains(ill_typed.value, "invalid args `closeToTray` for command `zq_set_close_behavior`"));
  EXPECT_TRUE(contains(ill_typed.value, "expected a boolean"));
  EXPECT_TRUE(ipc::close_to_tray);
  EXPECT_FALSE(ipc::close_to_tray_asked);
  EXPECT_FALSE(ipc::close_prefs_set);

  // With both arguments readable the body stores them, marks the preferences as set and replies
  // null, since it has no result.
  Reply ok = call("zq_set_close_behavior", Json{{"closeToTray", false}, {"closeToTrayAsked", true}});
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_FALSE(ipc::close_to_tray);
  EXPECT_TRUE(ipc::close_to_tray_asked);
  EXPECT_TRUE(ipc::close_prefs_set);
}

TEST(Dispatcher, NoArgumentsAtAllReportsTheFirstRequiredKey) {
  // The arguments are null here, not an empty object; they count as an object without keys and
  // still get a proper error reply.
  Reply r = call("zq_set_close_behavior", Json());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(contains(r.value, "missing required key closeToTray"));
}

TEST(Dispatcher, QuickCaptureLogoIsTrueUntilSet) {
  EXPECT_EQ(call("zq_get_quick_capture_logo").value, Json(true));
  EXPECT_TRUE(call("zq_set_quick_capture_logo", Json{{"show", false}}).ok);
  EXPECT_EQ(call("zq_get_quick_capture_logo").value, Json(false));
  // Puts the setting back, because it outlives this test and others expect the default true.
  EXPECT_TRUE(call("zq_set_quick_capture_logo", Json{{"show", true}}).ok);
}

// One call and what it must answer. A refusal is compared by fragment only, so a row need not
// repeat the leading part that names the argument and the command.
struct ReaderCase {
  const char* command;
  Json args;
  bool ok;
  Json value;  // the reply on success; a fragment of the error otherwise
};

TEST(Readers, AcceptAndRefuseByType) {
  // The rows sit on both sides of each limit: 4294967295 is read as u32 and 4294967296 is refused,
  // 255 fits u8 and 256 does not. A float is refused for an integer even when whole (2.0), while
  // the integer 3 is accepted as f64. An optional argument takes a missing key and null alike; a
  // required Json takes null as a value but not a missing key.
  const ReaderCase cases[] = {
      {"tst_echo_u64", Json{{"maxBytes", -1}}, false, "invalid value: integer `-1`, expected u64"},
      {"tst_echo_u64", Json{{"maxBytes", 1.5}}, false, "invalid type: floating point `1.5`, expected u64"},
      {"tst_echo_u64", Json{{"maxBytes", 1048576}}, true, 1048576},
      {"tst_echo_u64", Json{{"maxBytes", "1048576"}}, false, "invalid type: string \"1048576\", expected u64"},
      {"tst_echo_u64", Json::parse(R"({"maxBytes":18446744073709551615})"), true,
       Json::parse("18446744073709551615")},
      {"tst_echo_u64", Json::parse(R"({"maxBytes":2.0})"), false, "expected u64"},
      {"tst_echo_u32", Json{{"v", 4294967296ull}}, false, "invalid value: integer `4294967296`, expected u32"},
      {"tst_echo_u32", Json{{"v", 4294967295ull}}, true, 4294967295ull},
      {"tst_echo_i32", Json{{"v", -2147483648ll}}, true, -2147483648ll},
      {"tst_echo_i32", Json{{"v", 2147483648ll}}, false, "expected i32"},
      {"tst_echo_i64", Json{{"v", -5}}, true, -5},
      {"tst_echo_u8", Json{{"v", 255}}, true, 255},
      {"tst_echo_u8", Json{{"v", 256}}, false, "expected u8"},
      {"tst_echo_u8", Json{{"v", nullptr}}, true, "none"},
      {"tst_echo_u8", Json::object(), true, "none"},
      {"tst_echo_f64", Json{{"v", 3}}, true, 3.0},
      {"tst_echo_f64", Json{{"v", true}}, false, "expected f64"},
      {"tst_echo_json", Json{{"v", nullptr}}, true, nullptr},
      {"tst_echo_json", Json::object(), false, "missing required key v"},
      {"tst_echo_map", Json{{"v", {{"a", "1"}, {"b", 2}}}}, false, "invalid type: integer `2`, expected a string"},
      {"tst_echo_map", Json{{"v", {{"a", "1"}}}}, true, Json{{"a", "1"}}},
      {"tst_echo_list", Json{{"v", {"a", 1, "c"}}}, false, "expected a string"},
      {"tst_echo_list", Json{{"v", Json::array()}}, true, Json::array()},
      {"tst_echo_string", Json{{"a", nullptr}}, false, "invalid type: null, expected a string"},
      {"tst_echo_string", Json{{"a", "x"}, {"b", nullptr}}, true, Json{{"a", "x"}, {"b", nullptr}}},
      {"tst_echo_string", Json{{"a", "x"}}, true, Json{{"a", "x"}, {"b", nullptr}}},
      {"tst_echo_string", Json{{"a", "x"}, {"b", 7}}, false, "invalid args `b` for command `tst_echo_string`"},
      {"tst_echo_string", Json{{"A", "x"}}, false, "missing required key a"},  // keys are case-sensitive
      {"tst_echo_string", Json::array({"x"}), false, "missing required key a"},  // not an object: all absent
      // text uploaded as its UTF-8 bytes reads as the text; bytes that are not UTF-8 are refused
      {"tst_echo_string", Json{{"a", Json::binary({0xE8, 0x8A, 0x82, 0x78})}}, true,
       Json{{"a", "\xE8\x8A\x82" "x"}, {"b", nullptr}}},
      {"tst_echo_string", Json{{"a", Json::binary({0x78, 0xFF})}}, false, "expected UTF-8 text"},
  };
  for (const auto& c : cases) {
    Reply r = fx(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << r.value.dump();
    if (c.ok) {
      // Json compares numbers by value across its integer and float kinds, so the signed literal
      // 1048576 equals an unsigned reply.
      EXPECT_EQ(r.value, c.value) << c.command << " " << c.args.dump();
    } else {
      EXPECT_TRUE(contains(r.value, c.value.get<std::string>())) << c.args.dump() << " -> " << r.value.dump();
    }
    EXPECT_EQ(r.count, 1);
  }
}

TEST(Readers, OnlyTheFirstBadArgumentIsReported) {
  // Both values are wrong for their types, the -1 being out of range for u32. Reading follows the
  // order of the row and stops at the first failure.
  Reply r = fx("tst_two_args", Json{{"first", "no"}, {"second", -1}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(contains(r.value, "`first`"));
  EXPECT_FALSE(contains(r.value, "`second`"));
}

TEST(Serializers, RepliesByKind) {
  // Null stands for a number JSON cannot hold and for an absent text, whereas an empty list stays
  // [] and an empty text stays "", so the page can tell empty from absent.
  EXPECT_EQ(fx("tst_not_finite", Json::object()).value, Json());
  EXPECT_EQ(fx("tst_empty_list", Json::object()).value.dump(), "[]");
  EXPECT_EQ(fx("tst_no_text", Json::object()).value, Json());
  EXPECT_EQ(fx("tst_empty_text", Json::object()).value, Json(""));
}

TEST(Dispatcher, BodyErrorTextReachesThePageUnchanged) {
  // Holds multi-byte characters, quotes, a tab and an emoji. The text travels in as an argument
  // and back as the error, and must return without a prefix or added escapes.
  std::string text = "显示窗口失败: 无法访问 \"x\"\t😀";
  Reply r = fx("tst_fails", Json{{"why", text}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(text));
}

TEST(Dispatcher, AsyncCommandRepliesFromItsTask) {
  auto main_thread = std::this_thread::get_id();
  Reply good = fx("tst_async_echo", Json{{"text", "hi"}});
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.value, Json("hi"));
  EXPECT_NE(good.thread, main_thread);

  // The good call above has set the flag, so it is cleared before the call whose body must not
  // run.
  async_body_ran = false;
  // The number 5 cannot be read as text. The extra 50 ms would let a body that ran anyway set the
  // flag, or a second reply arrive.
  Reply bad = call_in(fixture(), "tst_async_echo", Json{{"text", 5}}, 50);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(contains(bad.value, "invalid args `text` for command `tst_async_echo`"));
  EXPECT_NE(bad.thread, main_thread);  // reported by the task, after the dispatcher returned
  EXPECT_FALSE(async_body_ran);
  EXPECT_EQ(bad.count, 1);
}

TEST(Dispatcher, QueuedCommandsRunOffTheCallerOneAtATimeInTheirLaneInCallOrder) {
  // The dispatcher returns at once; replies of one lane come in call order,
  // and a slow files call does not hold the screen lane.
  struct Sent {
    std::string tag;
    std::future<Reply> reply;
  };
  std::vector<Sent> sent;
  auto send = [&](const char* command, const std::string& tag, uint32_t ms) {
    auto p = std::make_shared<std::promise<Reply>>();
    sent.push_back({tag, p->get_future()});
    // The count is a fixed 1 here, not a tally; the futures only carry the value, the outcome and
    // the thread.
    Responder responder([p](bool ok, const Json& v) { p->set_value(Reply{ok, v, 1, std::this_thread::get_id()}); });
    auto start = std::chrono::steady_clock::now();
    dispatch_in(fixture(),
                CommandCall{host::Window("main"), command, Json{{"tag", tag}, {"ms", ms}}, std::move(responder)});
    // The first body sleeps 300 ms, so a dispatcher that ran it inline or waited for it would
    // exceed the 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << tag;
  };
  // "write main" holds the files lane for 300 ms while three more files calls queue behind it.
  // Those with 0 ms would finish first if the lane ran bodies side by side. "capture" is sent
  // fourth but has its own lane, so it should end before "write main" does.
  send("tst_files_lane", "write main", 300);
  send("tst_files_lane", "clear log", 0);
  send("tst_files_lane", "copy save", 20);
  send("tst_screen_lane", "capture", 0);
  send("tst_files_lane", "last", 0);
  for (auto& s : sent) {
    // Ends the test when a reply is missing, because get() below would then block without limit.
    ASSERT_EQ(s.reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << s.tag;
    Reply r = s.reply.get();
    EXPECT_TRUE(r.ok) << s.tag;
    EXPECT_NE(r.thread, std::this_thread::get_id()) << s.tag;
  }
  std::lock_guard lock(lane_log.mu);
  // Gives the position of an event in the log, or the log's length when it was not noted; a
  // smaller position means it happened earlier.
  auto at = [&](const std::string& e) {
    return std::find(lane_log.events.begin(), lane_log.events.end(), e) - lane_log.events.begin();
  };
  EXPECT_LT(at("end capture"), at("end write main"));
  EXPECT_LT(at("end write main"), at("start clear log"));
  EXPECT_LT(at("end clear log"), at("start copy save"));
  EXPECT_LT(at("end copy save"), at("start last"));
  // Four files calls were queued together, yet no two of their bodies may have overlapped.
  EXPECT_EQ(lane_log.most["files"], 1);
}

TEST(Responder, ADroppedResponderStillAnswersOnce) {
  int count = 0;
  bool ok = true;
  {
    // Nothing is sent before the scope ends, so the destructor has to give the answer, and it must
    // be a failure.
    Responder r([&](bool o, const Json&) {
      ++count;
      ok = o;
    });
  }
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(ok);
  // The count goes on from 1. Two sends raise it to 2, not 3, so the second is ignored.
  Responder r2([&](bool, const Json&) { ++count; });
  r2.send(CommandReply{true, Json()});
  r2.send(CommandReply{true, Json()});
  EXPECT_EQ(count, 2);
}

TEST(CommandTable, IsSortedWithUniqueNamesOfValidShape) {
  auto t = command_table();
  for (size_t i = 0; i < t.size(); ++i) {
    auto n = t[i].name;
    EXPECT_GE(n.size(), 8u) << n;
    EXPECT_LE(n.size(), 32u) << n;
    EXPECT_TRUE(n.starts_with("zq_") || n.starts_with("rt_") || n.starts_with("mcp_")) << n;
    // A strict comparison of neighbours covers both order and uniqueness, since equal names would
    // fail it too. The first row has no neighbour before it.
    if (i) {
      EXPECT_LT(t[i - 1].name, n);
    }
  }
}
