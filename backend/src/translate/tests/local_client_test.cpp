// The local translation commands through the dispatcher, against the
// service's fake: the bodies they send, the token, reuse, and the restart
// after a failed request.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "fake_service.h"
#include "ipc/dispatcher.h"
#include "translate/service.h"

using namespace testing_support;
using vorelin::Json;

namespace {

// Calls translation commands by name through the dispatcher and checks three things: the reply,
// the launches the fake service logged and the requests it received. A helper turns the
// callback-style responder into a blocking call. Each test, and each case of the restart table,
// builds its own fake service in a fresh folder, so counts start at zero, and its destructor stops
// the recorded service so that the next one launches anew.
struct Reply {
  bool ok = false;
  Json value;
};

// One page call through the command table; waits up to 90 s for its reply.
Reply invoke(const std::string& name, Json args = Json::object()) {
  auto got = std::make_shared<std::promise<Reply>>();
  auto fut = got->get_future();
  // The callback owns a share of the promise, so it stays valid on whichever thread the reply
  // comes. The once flag cannot be copied or moved, hence its own shared pointer. It drops a
  // second reply, for which set_value would throw.
  ipc::Responder responder([got, once = std::make_shared<std::once_flag>()](bool ok, const Json& v) {
    std::call_once(*once, [&] { got->set_value(Reply{ok, v}); });
  });
  ipc::dispatch_in(ipc::command_table(),
                   ipc::CommandCall{host::Window("main"), name, std::move(args), std::move(responder)});
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(90)), std::future_status::ready) << name;
  return fut.get();
}

const Json kHello{{"text", "Hello world"}, {"from", "en"}, {"to", "zh"}};

}  // namespace

TEST(LocalTranslate, ResolvesTheServiceReplyUnchangedAndReusesTheServiceWhileUsed) {
  FakeService f;
  Reply r = invoke("zq_translate", kHello);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), R"({"ok":true,"text":"本地:Hello world","engine":"fake-local","ms":3,"truncated":false})");
  auto sent = f.requests("/translate").at(0);
  EXPECT_EQ(sent["method"], "POST");
  // The raw body is compared byte for byte, so key order and spacing are part of what is checked.
  EXPECT_EQ(sent["raw"], R"({"text":"Hello world","from":"en","to":"zh"})");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  // The endpoint is there to dereference because the call just made left its service recorded.
  EXPECT_EQ(sent["headers"]["x-zq-token"], translate::translate_service_endpoint()->token);

  // each answered request counts as use: two gaps of 50 s keep the service
  for (int i = 0; i < 2; ++i) {
    translate::advance_service_clock(std::chrono::milliseconds(50000));
    ASSERT_TRUE(invoke("zq_translate", kHello).ok);
  }
  // The clock moved 100 s in all, past the 55 s idle limit, though each gap was only 50 s. A
  // single start therefore means the last use was moved forward after each answer.
  EXPECT_EQ(f.events("start").size(), 1u);
  EXPECT_EQ(f.requests("/translate").size(), 3u);
}

TEST(LocalTranslate, EachCommandSendsItsBody) {
  FakeService f;
  struct Case {
    const char* command;
    Json args;
    const char* method;
    const char* path;
    const char* raw;
  };
  // An absent group and a null one both become "all", and groupIdleMin is left out when not given.
  // The batch items pass through unchecked: the bare 7 reaches the service as it is.
  const std::vector<Case> cases = {
      {"zq_translate_unload", Json::object(), "POST", "/unload", R"({"group":"all"})"},
      {"zq_translate_unload", Json{{"group", nullptr}}, "POST", "/unload", R"({"group":"all"})"},
      {"zq_translate_unload", Json{{"group", "zh-ja"}}, "POST", "/unload", R"({"group":"zh-ja"})"},
      {"zq_translate_prewarm", Json{{"groups", {"base"}}}, "POST", "/prewarm", R"({"groups":["base"]})"},
      {"zq_translate_prewarm", Json{{"groups", {"base"}}, {"groupIdleMin", 30}}, "POST", "/prewarm",
       R"({"groups":["base"],"groupIdleMin":30})"},
      {"zq_translate_groups", Json::object(), "GET", "/health", ""},
      {"zq_translate_batch", Json{{"items", Json::parse(R"([{"text":"a","from":"en","to":"zh"},7])")}}, "POST",
       "/translate_batch", R"({"items":[{"text":"a","from":"en","to":"zh"},7]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    // The log grows across the cases. Requiring exactly one more request makes the last entry this
    // case's own, and rules out hidden extra calls.
    size_t before = f.events("request").size();
    Reply r = invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["ok"], true);
    auto sent = f.events("request");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["method"], c.method);
    EXPECT_EQ(sent.back()["path"], c.path);
    EXPECT_EQ(sent.back()["raw"], c.raw);
  }
  EXPECT_EQ(f.events("start").size(), 1u);
}

TEST(LocalTranslate, BadArgumentsAndMissingComponentsRejectBeforeAnyLaunch) {
  FakeService f;
  const std::vector<std::pair<const char*, Json>> bad = {
      {"zq_translate", Json{{"text", "a"}, {"from", "en"}}},
      {"zq_translate_batch", Json{{"items", "a"}}},
      {"zq_translate_prewarm", Json{{"groups", {"base", 1}}}},
  };
  for (auto& [command, args] : bad) {
    Reply r = invoke(command, args);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_NE(r.value.get<std::string>().find("invalid args"), std::string::npos) << r.value;
  }
  // With the runtime folder gone, even commands that need no arguments must fail with the fixed
  // text, before a launch is tried.
  fs::remove_all(f.t.data_dir() / "components" / "runtime");
  for (const char* command : {"zq_translate_groups", "zq_translate_unload"}) {
    Reply r = invoke(command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, translate::kMissingComponentsText);
  }
  EXPECT_FALSE(fs::exists(f.log));  // nothing was started or sent
}

TEST(LocalTranslate, AFailedRequestRestartsTheServiceOnce) {
  struct Case {
    const char* name;
    Json route;
    bool resolves;
    size_t launches;
  };
  // A failed request is tried again on a new launch, once: failing twice rejects after 2 launches,
  // and failing once resolves after 2. A 200 whose JSON says "ok": false is an answer, not a
  // failure, so it resolves with 1 launch.
  const std::vector<Case> cases = {
      {"500 twice", Json{{"status", 500}}, false, 2},
      {"200 not JSON twice", Json{{"notJson", true}}, false, 2},
      {"500 once", Json{{"status", 500}, {"times", 1}}, true, 2},
      {"401 once", Json{{"status", 401}, {"times", 1}}, true, 2},
      {"200 ok false", Json{{"json", {{"ok", false}, {"reason", "no-model"}}}}, true, 1},
      {"a redirect is not followed", Json{{"status", 307}, {"location", "/elsewhere"}}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f(Json{{"routes", {{"/translate", c.route}}}});
    Reply r = invoke("zq_translate", kHello);
    EXPECT_EQ(r.ok, c.resolves) << r.value;
    if (!c.resolves) {
      EXPECT_EQ(r.value, "翻译服务未响应");
    }
    EXPECT_EQ(f.events("start").size(), c.launches);
    // Each launch receives exactly one translate request, so the retry goes to the new process and
    // never to the old one.
    EXPECT_EQ(f.requests("/translate").size(), c.launches);
    // With 2 launches there is 1 shutdown, with 1 launch none. The last service is still running
    // here; the fake's destructor stops it at the end of the iteration.
    EXPECT_EQ(f.requests("/shutdown").size(), c.launches - 1);  // the first launch is stopped before the retry
    EXPECT_TRUE(f.requests("/elsewhere").empty());
  }
}

TEST(LocalTranslate, AReplyAfterThirtySecondsIsRetried) {
  // The delay of 31 s outlasts the client's wait and applies to one request only, so the retry is
  // answered promptly.
  FakeService f(Json{{"routes", {{"/translate", {{"delay", 31}, {"times", 1}}}}}});
  auto began = std::chrono::steady_clock::now();
  Reply r = invoke("zq_translate", kHello);
  EXPECT_TRUE(r.ok) << r.value;
  // The lower bound shows that the first request was given its full 30 s before being abandoned.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(f.events("start").size(), 2u);
}

TEST(LocalTranslate, EightParallelCallsShareOneService) {
  FakeService f;
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [] { return invoke("zq_translate", kHello); }));
  // Every reply is collected before the log is counted, so no call is still under way when the
  // totals are checked.
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  EXPECT_EQ(f.events("start").size(), 1u);
  // Eight requests for eight calls also means that none was retried, which would have added both a
  // request and a start.
  EXPECT_EQ(f.requests("/translate").size(), 8u);
}
