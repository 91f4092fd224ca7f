// The local search client against the fake server of tests/fakes (a Python
// program speaking the protocol over its standard streams): the handshake,
// tool calls and how their replies are judged, dropped and restarted
// servers, deadlines, and finding the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "component/component_store.h"
#include "search/mcp_client.h"
#include "temp_dir.h"

using namespace testing_support;
using vorelin::Json;

namespace {

// A "search" component at 1.0.0 whose run.py is the fake server, its
// interpreter a script handing over to the system's python3. The server logs
// to server.log in the test's folder.
struct FakeSearch {
  // Declared first because `version_dir` and `log` are built from it, and because members are
  // destroyed in reverse order: it outlives the others.
  TempBase t;
  fs::path version_dir = t.data_dir() / "components" / "search" / "1.0.0";
  fs::path log = t / "server.log";
  std::shared_ptr<search::McpState> state = std::make_shared<search::McpState>();

  // Lays out an installed component by hand: current.json names the version folder, which holds
  // run.py and the interpreter. The log variable has to be set before the first server starts,
  // since the tests read what happened from that file.
  FakeSearch() {
    write_text(t.data_dir() / "components" / "search" / "current.json", R"({"version":"1.0.0"})");
    fs::create_directories(version_dir);
    fs::copy_file(fs::path(VORELIN_FAKES_DIR) / "search-server" / "run.py", version_dir / "run.py");
    fs::path py = component::python_in(version_dir);
    // `exec` replaces the shell, so the pid the client started is python itself and not a shell
    // waiting for it; "$@" hands the arguments on unchanged.
    write_text(py, "#!/bin/sh\nexec python3 \"$@\"\n");
    chmod(py.c_str(), 0755);
    setenv("VORELIN_FAKE_MCP_LOG", log.c_str(), 1);
  }
  // The body runs before the members are destroyed, so the server is stopped while its folder `t`
  // still exists.
  ~FakeSearch() {
    search::stop_mcp_state(*state);
    unsetenv("VORELIN_FAKE_MCP_LOG");
  }

  // Reads the whole log again at each call, so polling sees new entries. Events of successive
  // servers in one test add up in the order written: after a restart there are two "start" events.
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    std::istringstream in(read_text(log));
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }
  // The tool calls the servers received, parsed.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    // A "recv" event carries the received message as text inside its own JSON, hence the second
    // parse. The method check leaves out the two handshake messages.
    for (auto& e : events("recv")) {
      Json m = Json::parse(e["line"].get<std::string>());
      if (m["method"] == "tools/call") out.push_back(m);
    }
    return out;
  }
  // Takes `group_mu` and not `mu`, which is held for a whole exchange. Answers -1 when no server
  // runs.
  pid_t server_pid() {
    std::lock_guard lock(state->group_mu);
    return state->group;
  }
  vorelin::Result<Json> search(const std::string& query, std::optional<uint8_t> max = std::nullopt) {
    return search::mcp_search(query, max, state);
  }
};

// Signal 0 only asks whether the pid exists. An ended child that nobody has waited for still
// exists, so true also means that it was reaped. Gives up after about 200 × 10 ms = 2 s.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(McpConnect, StartsTheComponentServerAndSendsTheHandshake) {
  FakeSearch f;
  auto client = search::mcp_connect();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->next_id, 1u);
  // mcp_connect returns without waiting for the server, so this gives it up to 500 × 10 ms = 5 s
  // to log both handshake lines; dropping the client earlier could kill it before it has read
  // them.
  for (int i = 0; i < 500 && f.events("recv").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t pid = client->child.pid;
  search::drop_mcp_client(*client);
  EXPECT_TRUE(process_gone(pid));

  auto start = f.events("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["argv"], Json::array({(f.version_dir / "run.py").string()}));
  EXPECT_EQ(start[0]["HOME"], (f.version_dir / "home").string());
  EXPECT_EQ(start[0]["PYTHONIOENCODING"], "utf-8");
  EXPECT_TRUE(fs::is_directory(f.version_dir / "home"));
  auto lines = f.events("recv");
  ASSERT_GE(lines.size(), 2u);
  // Compared as text, not as parsed JSON, so the order of the keys counts too. The second message
  // has no id: it is a notification, to which JSON-RPC gives no reply.
  EXPECT_EQ(lines[0]["line"],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"orbisk","version":"0.1.0"}}})");
  EXPECT_EQ(lines[1]["line"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpSearch, ResultCountsIdsAndHowRepliesAreJudged) {
  FakeSearch f;
  // the first call skips the reply to initialize (id 1) and answers its own
  auto first = f.search("天气");
  ASSERT_TRUE(first) << first.error();
  // The fake's answer repeats the tool and the arguments it received, so this also shows the
  // default of 10 and that the Chinese text survives both ways.
  EXPECT_EQ(
      first->dump(),
      R"({"content":[{"type":"text","text":"{\"tool\": \"web_search\", \"query\": \"天气\", \"max_results\": 10}"}],"isError":false})");
  pid_t pid = f.server_pid();

  // The cases run in order against one server. The "#" words in a query steer how the fake
  // replies. Errors are compared by their start only, as the rest can hold a parser's message or
  // the remainder of the reply.
  struct Case {
    std::string query;
    std::optional<uint8_t> max;
    int sent_max;
    const char* error;  // the start of the error, nullptr: answered
  } cases[] = {
      {"zero", 0, 1, nullptr},
      {"seven", 7, 7, nullptr},
      {"many", 25, 20, nullptr},
      {"#string-id", std::nullopt, 10, nullptr},
      {"#notify #blank", std::nullopt, 10, nullptr},
      {"#iserror-text", std::nullopt, 10, nullptr},
      {"#no-result", std::nullopt, 10, nullptr},
      {"#error-null", std::nullopt, 10, "MCP 错误: null"},
      {"#error", std::nullopt, 10, R"(MCP 错误: {"code":-32000,"message":"boom"})"},
      {"#iserror", std::nullopt, 10, "MCP 工具执行失败: {\"isError\":true,"},
      {"#garbage", std::nullopt, 10, "解析响应失败: "},
      {"after garbage", std::nullopt, 10, nullptr},
  };
  for (auto& c : cases) {
    auto r = f.search(c.query, c.max);
    if (c.error) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.query << ": " << r.error();
    } else {
      ASSERT_TRUE(r) << c.query << ": " << r.error();
      if (c.query == "#no-result")
        EXPECT_TRUE(r->is_null());
      else
        EXPECT_FALSE(r->contains("wrong")) << c.query;  // not the reply with the string id
    }
  }
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  // Id 1 went to initialize, so call i has id i + 2. Call 0 was made before the table, so call i
  // belongs to cases[i - 1]: "many" is call 3 with id 5, asked for 25 and sent 20.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["id"], i + 2);
    if (i == 0) continue;
    EXPECT_EQ(calls[i]["params"]["arguments"]["max_results"], cases[i - 1].sent_max) << cases[i - 1].query;
  }
  // The same pid shows that neither a tool error nor an unreadable reply costs the server its
  // life; "after garbage" was answered by the process that sent the garbage.
  EXPECT_EQ(f.server_pid(), pid);  // one server throughout
}

TEST(McpSearch, AServerThatExitsIsReplacedAndStartsAgainAtIdTwo) {
  FakeSearch f;
  ASSERT_TRUE(f.search("one"));
  pid_t first = f.server_pid();
  // The call that meets the dead server fails and is not repeated. It leaves the state empty, with
  // `group` back at -1, and the next call connects anew.
  EXPECT_EQ(f.search("#exit").error(), "quarrix 进程已退出（连接中断）");
  EXPECT_EQ(f.server_pid(), -1);
  EXPECT_FALSE(f.state->client);
  EXPECT_TRUE(process_gone(first));

  ASSERT_TRUE(f.search("again"));
  EXPECT_NE(f.server_pid(), first);
  EXPECT_EQ(f.events("start").size(), 2u);
  // The counter belongs to the client, so a new server starts over: 1 for initialize, 2 for the
  // first call.
  EXPECT_EQ(f.calls().back()["id"], 2);
}

TEST(McpSearch, AReplyThatDoesNotComeInTimeEndsTheServer) {
  FakeSearch f;
  // Starts the server beforehand, so that the 300 ms below cover the exchange alone and not the
  // start of python.
  ASSERT_TRUE(f.search("warm"));
  pid_t pid = f.server_pid();
  auto started = std::chrono::steady_clock::now();
  // Goes past mcp_search, which takes no deadline. The fake sleeps longer than the 3 s allowed
  // below, so passing means the call gave up by itself.
  auto r = search::call_search_tool(*f.state, "web_search", Json{{"query", "#sleep=5"}, {"max_results", 1}},
                                    started + std::chrono::milliseconds(300));
  EXPECT_EQ(r.error(), "本地搜索服务响应超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(f.search("next"));
  EXPECT_EQ(f.calls().back()["id"], 2);
}

TEST(McpSearch, StoppingEndsAnExchangeInProgress) {
  FakeSearch f;
  ASSERT_TRUE(f.search("warm"));
  vorelin::Result<Json> slow = Json();
  // This call holds `mu` while it waits. The loop below lets the stop begin only once the server
  // has logged the second call, so that it meets an exchange under way and not one still to be
  // sent.
  std::thread t([&] { slow = f.search("#sleep=20"); });
  while (f.calls().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto started = std::chrono::steady_clock::now();
  // Kills the group first, without `mu`: the reader then sees the output end and lets go of the
  // lock, which the stop needs to take the client out.
  search::stop_mcp_state(*f.state);
  // `slow` is written by the thread and may be read only after the join.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(slow.error(), "quarrix 进程已退出（连接中断）");
  EXPECT_FALSE(f.state->client);
}

TEST(McpScrape, OnlyHttpAddressesReachTheServer) {
  FakeSearch f;
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/x", "", "example.com", "http://", "https:///x",
                          " https://example.com", "https://exa mple.com", "javascript:alert(1)"})
    EXPECT_EQ(search::mcp_scrape(url, f.state).error(), "只能抓取 http/https 网页") << url;
  EXPECT_FALSE(fs::exists(f.log));  // no server was even started

  // The scheme is matched without regard to case, and a user name, port, query and fragment are
  // accepted.
  for (const char* url : {"https://example.com/a?b=1#c", "HTTP://user@127.0.0.1:8080"}) {
    auto r = search::mcp_scrape(url, f.state);
    ASSERT_TRUE(r) << url << ": " << r.error();
  }
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["params"]["name"], "web_fetch");
  EXPECT_EQ(calls[0]["params"]["arguments"], (Json{{"url", "https://example.com/a?b=1#c"}}));
}

TEST(FindSearchServer, TheComponentBeatsAServerBesideTheProgram) {
  TempBase t;
  fs::path exe_dir = t / "app";
  auto none = search::find_search_server(exe_dir);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("quarrix_env/bin/quarrix-server"), std::string::npos);
  EXPECT_EQ(search::mcp_search("x", std::nullopt, std::make_shared<search::McpState>()).error(),
            "本地搜索组件未安装，请在 设置 → 组件 里下载");

  // a folder, or a file without the execute bit, at a candidate place does not count
  fs::create_directories(exe_dir / "quarrix_env" / "bin" / "quarrix-server");
  // Written without the execute bit, so the search still fails; the chmod below is all that turns
  // it into a match.
  write_text(exe_dir / "bin" / "quarrix-server", "#!/bin/sh\n");
  EXPECT_FALSE(search::find_search_server(exe_dir));
  chmod((exe_dir / "bin" / "quarrix-server").c_str(), 0755);
  auto standalone = search::find_search_server(exe_dir);
  ASSERT_TRUE(standalone);
  EXPECT_EQ(standalone->program, exe_dir / "bin" / "quarrix-server");
  EXPECT_TRUE(standalone->args.empty());

  fs::path ver = t.data_dir() / "components" / "search" / "2.0";
  write_text(t.data_dir() / "components" / "search" / "current.json", R"({"version":"2.0"})");
  // Finding a server doesn't run it, so any content will do.
  write_text(ver / "run.py", "x");
  // a component without any interpreter falls back
  EXPECT_EQ(search::find_search_server(exe_dir)->program, exe_dir / "bin" / "quarrix-server");
  // Unlike the standalone server, the interpreter is found without an execute bit. The standalone
  // one is still in place, so this also shows which of the two wins.
  write_text(component::python_in(ver), "#!/bin/sh\n");
  auto component = search::find_search_server(exe_dir);
  ASSERT_TRUE(component);
  EXPECT_EQ(component->program, component::python_in(ver));
  EXPECT_EQ(component->args, std::vector<std::string>{(ver / "run.py").string()});
}
