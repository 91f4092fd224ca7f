// Starting the local translation service against its fake: the handshake and
// its failures, the record, reuse and the idle rule, and what is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <regex>

#include "fake_service.h"
#include "translate/service.h"

using namespace testing_support;
using vorelin::Json;

namespace {

// Joins the contents of the regular files at any depth below dir, so one search can show that a
// secret was written to none of them.
std::string all_files_text(const fs::path& dir) {
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += read_text(e.path());
  return all;
}

}  // namespace

TEST(StartTranslateService, HandshakeFailuresGiveTheirTextKillTheServiceAndLogTheirLines) {
  struct Case {
    const char* handshake;
    const char* message;  // exact, or a prefix when it ends in "…"
    // The expected log messages in order, under the same "…" rule as the message.
    std::vector<std::string> logged;
  };
  // In the "fail" case the service's own error line is logged between the launch and the failure,
  // and the logged failure leaves out the detail that the returned message has in brackets.
  // "port0" logs the launch alone.
  const std::vector<Case> cases = {
      {"silent", "翻译服务启动超时", {"启动翻译服务", "启动失败：翻译服务启动超时"}},
      {"exit", "翻译服务未输出握手（进程已退出）", {"启动翻译服务", "启动失败：翻译服务未输出握手（进程已退出）"}},
      {"garbage", "翻译服务握手格式异常：…", {"启动翻译服务", "启动失败：翻译服务握手格式异常：…"}},
      {"fail",
       "翻译服务启动失败：模型加载失败（RuntimeError: weights missing）",
       {"启动翻译服务", "RuntimeError: weights missing", "启动失败：模型加载失败"}},
      {"fail-bare", "翻译服务启动失败：未知错误", {"启动翻译服务", "启动失败：未知错误"}},
      {"port0", "翻译服务未返回端口", {"启动翻译服务"}},
  };
  // The "…" takes three bytes in UTF-8, hence the 3. A prefix match also needs something after the
  // prefix, so a message that stops where the detail should begin does not match.
  auto matches = [](const std::string& got, std::string want) {
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      want.resize(want.size() - 3);
      return got.rfind(want, 0) == 0 && got.size() > want.size();
    }
    return got == want;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handshake);
    FakeService f(Json{{"handshake", c.handshake}});
    // only the silent service waits out the deadline, shortened here
    const bool silent = std::string(c.handshake) == "silent";
    auto wait = silent ? std::chrono::milliseconds(5000) : translate::kHandshakeWait;
    auto started = translate::start_translate_service(wait);
    ASSERT_FALSE(started);
    EXPECT_TRUE(matches(started.error(), c.message)) << started.error();
    // A failed start must leave no record, or a later start could take the dead service for a
    // running one.
    EXPECT_FALSE(translate::translate_service.get());
    auto starts = f.events("start");
    // On a busy machine the silent fake's interpreter may not have come as far as logging its start when the
    // deadline ends it; it was launched once all the same, and nothing of it runs on.
    if (silent) {
      ASSERT_LE(starts.size(), 1u);
    } else {
      ASSERT_EQ(starts.size(), 1u);
    }
    for (auto& s : starts) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
    EXPECT_EQ(f.running(), std::vector<pid_t>{});
    auto logged = f.log_messages();
    // Stops here on a different count, since the loop below indexes both lists together.
    ASSERT_EQ(logged.size(), c.logged.size()) << ::testing::PrintToString(logged);
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_TRUE(matches(logged[i], c.logged[i])) << logged[i];
  }
}

TEST(StartTranslateService, AnInterpreterThatCannotRunFailsAfterTheLaunchLine) {
  FakeService f;
  // The interpreter is present but may not be executed, so the start gets past the check for
  // missing components, logs the launch and fails only when the process is created.
  chmod((f.runtime_dir / "py" / "bin" / "python3").c_str(), 0644);
  auto started = translate::start_translate_service();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("启动翻译服务失败：", 0), 0u) << started.error();
  // The system's reason has to follow the fixed prefix.
  EXPECT_GT(started.error().size(), std::string("启动翻译服务失败：").size());
  EXPECT_EQ(f.log_messages(), std::vector<std::string>{"启动翻译服务"});
  EXPECT_FALSE(translate::translate_service.get());
}

TEST(StartTranslateService, ThirtyErrorLinesAndAnExitEndTheMessageWithTheLastTwentyFourCutTo500) {
  FakeService f(Json{{"handshake", "stderr30"}});
  auto started = translate::start_translate_service();
  ASSERT_FALSE(started);
  std::string tail;
  for (int i = 7; i <= 30; ++i) {
    // the fake's lines are "error line NN " and 26 x's: 40 characters
    if (i > 7) tail += "\n";
    // Pads one-digit numbers to two, which keeps the lines at equal length.
    tail += "error line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " " + std::string(26, 'x');
  }
  ASSERT_GT(tail.size(), 500u);
  EXPECT_EQ(started.error(), "翻译服务未输出握手（进程已退出）：" + tail.substr(tail.size() - 500));
  auto logged = f.log_messages();
  EXPECT_EQ(logged.size(), 32u);  // the launch, 30 lines, the failure
  EXPECT_EQ(logged.back().rfind("启动失败：翻译服务未输出握手（进程已退出）", 0), 0u);
}

TEST(StderrTailText, KeepsTheLast24LinesAndTheirLast500Characters) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back(std::to_string(i));
  // Of the lines "0" to "29" the last 24 start at "6".
  EXPECT_EQ(translate::stderr_tail_text(lines).substr(0, 3), "6\n7");
  EXPECT_EQ(translate::stderr_tail_text({}), "");
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "字";
  // The limit counts characters, not bytes: 500 characters of three bytes each are kept, and the
  // cut never lands inside one.
  EXPECT_EQ(translate::stderr_tail_text({"头" + wide}), wide.substr(0, 500 * 3));
}

TEST(StartTranslateService, RecordsTheLaunchWithItsPairsArgumentsAndAFreshToken) {
  // A pair needs two entries: ["x"] and the bare "y" are dropped, and ["ja","zh","x"] keeps its
  // first two.
  FakeService f(Json{{"pairs", Json::parse(R"([["zh","en"],["x"],"y",["ja","zh","x"]])")}});
  auto port = translate::start_translate_service();
  ASSERT_TRUE(port) << port.error();
  auto state = translate::translate_service.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->port, *port);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(state->pairs, (std::vector<P>{{"zh", "en"}, {"ja", "zh"}}));
  // The token is 32 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(state->token, std::regex("[0-9a-f]{32}")));

  auto start = f.events("start").at(0);
  // The service is launched with port 0, while the recorded port is the one it reports back in its
  // handshake.
  EXPECT_EQ(start["argv"], Json::array({(f.runtime_dir / "run.py").string(), "--root", f.model_root.string(), "--port",
                                        "0", "--token", state->token}));
  // Python then reads and writes its standard streams as UTF-8 whatever the locale is.
  EXPECT_EQ(start["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(start["cwd"], fs::current_path().string());
  EXPECT_EQ(f.log_messages(), std::vector<std::string>{"启动翻译服务"});

  translate::stop_translate_service();
  // Searched after the stop, so that whatever the stop writes is covered too. The token goes to
  // the service as an argument and must not end up in a file.
  EXPECT_EQ(all_files_text(f.t.base()).find(state->token), std::string::npos);
}

TEST(StartTranslateService, AMissingPieceGivesTheComponentMessageWithoutAProcessOrALogLine) {
  const std::vector<std::pair<const char*, std::function<void(FakeService&)>>> cases = {
      {"no runtime", [](FakeService& f) { fs::remove_all(f.t.data_dir() / "components" / "runtime"); }},
      {"no interpreter", [](FakeService& f) { fs::remove(f.runtime_dir / "py" / "bin" / "python3"); }},
      {"dangling interpreter link",
       [](FakeService& f) {
         // The link itself exists but its target does not, so the check has to follow links.
         fs::path py = f.runtime_dir / "py" / "bin" / "python3";
         fs::remove(py);
         fs::create_symlink(f.runtime_dir / "py" / "bin" / "python3.11", py);
       }},
      {"run.py a folder",
       [](FakeService& f) {
         // Something exists at the path, but a folder cannot be run as a script.
         fs::remove(f.runtime_dir / "run.py");
         fs::create_directories(f.runtime_dir / "run.py");
       }},
      {"no translate component", [](FakeService& f) { fs::remove_all(f.t.data_dir() / "components" / "translate"); }},
  };
  for (auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    FakeService f;
    // The fake sets up a complete installation first; each case then breaks one piece of it before
    // the start.
    damage(f);
    auto started = translate::start_translate_service();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), translate::kMissingComponentsText);
    // No fake log means no process ran, and no translation log means the check comes before the
    // launch line is written.
    EXPECT_FALSE(fs::exists(f.log));
    EXPECT_FALSE(fs::exists(f.t.data_dir() / "logs" / "translate.log"));
  }
}

TEST(StartTranslateService, ReusesWithin55SecondsAndReplacesAnIdleOrEndedService) {
  FakeService f;
  auto first = translate::start_translate_service();
  ASSERT_TRUE(first) << first.error();
  std::string first_token = translate::translate_service_endpoint()->token;
  // Moves the service's clock instead of waiting: 54 seconds is still within the limit for reuse,
  // and the further 55 seconds below are past it.
  translate::advance_service_clock(std::chrono::milliseconds(54000));
  EXPECT_EQ(*translate::start_translate_service(), *first);
  EXPECT_EQ(f.events("start").size(), 1u);
  EXPECT_TRUE(f.events("request").empty());  // reuse asks the service nothing

  translate::advance_service_clock(std::chrono::milliseconds(55000));
  ASSERT_TRUE(translate::start_translate_service());
  auto shutdown = f.requests("/shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  // The old token and process id show that the request went to the idle service and not to its
  // replacement.
  EXPECT_EQ(shutdown[0]["headers"]["x-zq-token"], first_token);
  EXPECT_EQ(shutdown[0]["pid"], f.events("start")[0]["pid"]);
  EXPECT_EQ(f.events("start").size(), 2u);
  EXPECT_NE(translate::translate_service_endpoint()->token, first_token);

  // a service that ended on its own is found and replaced
  pid_t second = f.events("start")[1]["pid"].get<pid_t>();
  ::kill(second, SIGKILL);
  // Waits for the kill to take effect; otherwise the next start could still find the service
  // running and reuse it.
  ASSERT_TRUE(child_ended(second));
  ASSERT_TRUE(translate::start_translate_service());
  EXPECT_EQ(f.events("start").size(), 3u);
  auto logged = f.log_messages();
  // One line for the idle service that was shut down and one for the service found dead.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "翻译服务已退出"), 2);
}

TEST(StartTranslateService, ConcurrentFirstRequestsLaunchOneService) {
  FakeService f;
  std::vector<std::future<vorelin::Result<uint16_t>>> starts;
  // The async policy gives each call its own thread; the default policy may defer them all and run
  // them one after another in get().
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [] { return translate::start_translate_service(); }));
  std::set<uint16_t> ports;
  for (auto& s : starts) {
    auto port = s.get();
    ASSERT_TRUE(port) << port.error();
    ports.insert(*port);
  }
  // One port and one launch together mean that the other seven callers waited for the first start
  // and shared its service.
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(f.events("start").size(), 1u);
}

TEST(StartTranslateService, ARestartStopsOnlyTheLaunchItUsed) {
  FakeService f;
  ASSERT_TRUE(translate::start_translate_service());
  std::string token = translate::translate_service_endpoint()->token;
  // A token that is not the current one stops nothing, so a caller still holding the token of an
  // earlier launch cannot end a newer service.
  translate::stop_translate_service_if("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(translate::translate_service_endpoint());
  translate::stop_translate_service_if(token);
  EXPECT_FALSE(translate::translate_service_endpoint());
}

TEST(StopTranslateService, EndsTheWholeGroupOfAServiceThatIgnoresShutdown) {
  FakeService f(Json{{"child", true}, {"ignoreShutdown", true}, {"outliveLauncher", true}});
  ASSERT_TRUE(translate::start_translate_service());
  auto start = f.events("start").at(0);
  pid_t pid = start["pid"].get<pid_t>(), child = start["child"].get<pid_t>();
  // Without this the check at the end would also pass for a child that never ran.
  ASSERT_TRUE(process_alive(child));
  auto began = std::chrono::steady_clock::now();
  translate::stop_translate_service();
  // Slightly under the three seconds' grace, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2900));
  EXPECT_EQ(f.requests("/shutdown").size(), 1u);
  EXPECT_FALSE(process_alive(pid));
  // The child was started by the service, not by the test, so only ending the whole process group
  // reaches it.
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(f.log_messages().back(), "翻译服务未响应 /shutdown，已强制结束");
}
