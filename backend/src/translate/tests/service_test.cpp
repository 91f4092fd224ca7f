// Stopping the local translation service: the shutdown request, the wait
// and the kill, and the translation log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "temp_dir.h"
#include "translate/service.h"

using namespace testing_support;

namespace {

// Lets a plain shell script, here a sleep, take the service's place as a real child process with
// its own lifetime.
platform::Child spawn_sh(const std::string& script) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  auto c = platform::spawn_process(spec);
  EXPECT_TRUE(c);
  return *c;
}

// A listening socket on a free loopback port that keeps what it is sent.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Filled by the thread, so read it only after joining.
  std::string received;
  std::thread thread;
  // Binds to port 0, lets the system choose and asks for the chosen port afterwards. The socket
  // listens before the thread starts, so an early connection waits in the queue instead of being
  // refused.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      // Serves a single connection and collects bytes until the other side closes it.
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) received.append(buf, n);
      close(c);
    });
  }
  ~Listener() {
    // Wakes a thread still blocked in accept, without which the join below would hang when nobody
    // connected.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    if (thread.joinable()) thread.join();
  }
};

std::string log_text(const TempBase& t) { return read_text(t.data_dir() / "logs" / "translate.log"); }

}  // namespace

TEST(StopTranslateService, NothingRecordedSendsAndLogsNothing) {
  TempBase t;
  auto start = std::chrono::steady_clock::now();
  translate::stop_translate_service();
  // Far below the grace period: with nothing recorded there is no wait at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(t.data_dir() / "logs" / "translate.log"));
}

TEST(StopTranslateService, SendsTheShutdownRequestAndNotesAServiceThatEnded) {
  TempBase t;
  Listener l;
  translate::TranslateServiceState s;
  s.child = spawn_sh("sleep 0.3");
  // Ends by itself within the grace period, so the stop logs an exit and not a forced end.
  s.token = "feedface";
  s.port = l.port;
  translate::translate_service.set(std::move(s));
  translate::stop_translate_service();
  EXPECT_FALSE(translate::translate_service.get());
  l.thread.join();  // the reader ends with the connection
  EXPECT_EQ(l.received,
            "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZQ-Token: feedface\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_NE(log_text(t).find("\t翻译服务已退出\n"), std::string::npos);
}

TEST(StopTranslateService, KillsAServiceThatIgnoresShutdownAfterThreeSeconds) {
  TempBase t;
  translate::TranslateServiceState s;
  s.child = spawn_sh("sleep 30");
  pid_t pid = s.child.pid;
  s.port = 9;  // nothing listens
  translate::translate_service.set(std::move(s));
  auto start = std::chrono::steady_clock::now();
  translate::stop_translate_service();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // The upper bound shows that the kill follows soon after the three seconds, long before the 30
  // second sleep is over.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // Signal 0 only asks whether the process exists. A killed child that was not yet waited for
  // still counts, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_NE(log_text(t).find("\t翻译服务未响应 /shutdown，已强制结束\n"), std::string::npos);
}

TEST(TranslateLog, RotatesPastTwoMebibytes) {
  TempBase t;
  fs::path log = t.data_dir() / "logs" / "translate.log";
  write_text(log, std::string(2097152, 'x'));
  // The size is checked before the write. At exactly 2097152 bytes the line is appended to the
  // full file, which takes it over the limit, so the next write moves it to ".1" and starts
  // afresh.
  translate::translate_log("a");
  EXPECT_GT(fs::file_size(log), 2097152u);  // exactly 2 MiB is not rotated
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  translate::translate_log("b");
  EXPECT_TRUE(fs::exists(log.string() + ".1"));
  std::string now = read_text(log);
  EXPECT_NE(now.find("\tb\n"), std::string::npos);
  EXPECT_LT(now.size(), 100u);
}
