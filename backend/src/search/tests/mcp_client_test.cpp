// Finding, starting and initialising the local search server, against a
// stand-in server that records what it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "search/mcp_client.h"
#include "temp_dir.h"

using namespace testing_support;

namespace {
// Installs a search component whose "interpreter" is a shell script that
// records its arguments, its HOME and every line it reads.
fs::path install_fake_search(const TempBase& t) {
  fs::path comp = t.data_dir() / "components" / "search";
  fs::path ver = comp / "1.0.0";
  write_text(comp / "current.json", R"({"version":"1.0.0","sha256":"","installedAt":1})");
  write_text(ver / "run.py", "# the server script\n");
  fs::path py = ver / "py" / "bin" / "python3";
  fs::path log = t.path() / "server.log";
  write_text(py, "#!/bin/sh\necho \"args=$1 home=$HOME enc=$PYTHONIOENCODING\" > '" + log.string() +
                     "'\nwhile IFS= read -r line; do echo \"$line\" >> '" + log.string() + "'; done\n");
  chmod(py.c_str(), 0755);
  return log;
}
}  // namespace

TEST(McpConnect, StartsTheComponentServerAndSendsTheHandshake) {
  TempBase t;
  fs::path log = install_fake_search(t);
  auto client = search::mcp_connect();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->next_id, 1u);
  fs::path ver = t.data_dir() / "components" / "search" / "1.0.0";
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = read_text(log);
    if (text.find("notifications/initialized") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "args=" + (ver / "run.py").string() + " home=" + (ver / "home").string() + " enc=utf-8\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                      R"("capabilities":{},"clientInfo":{"name":"orbisk","version":"0.1.0"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n");
  EXPECT_TRUE(fs::is_directory(ver / "home"));
  pid_t pid = client->child.pid;
  search::drop_mcp_client(*client);
  EXPECT_NE(::kill(pid, 0), 0);  // the server is gone
}

TEST(McpConnect, WithoutAnyServerItFailsWithTheInstallHint) {
  TempBase t;
  auto client = search::mcp_connect();
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().find("本地搜索组件未安装"), std::string::npos);
}

TEST(McpConnect, AComponentWithoutInterpreterFallsThrough) {
  TempBase t;
  fs::path ver = t.data_dir() / "components" / "search" / "2.0";
  write_text(t.data_dir() / "components" / "search" / "current.json", R"({"version":"2.0"})");
  write_text(ver / "run.py", "x");
  auto client = search::mcp_connect();
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().find("本地搜索组件未安装"), std::string::npos);
}
