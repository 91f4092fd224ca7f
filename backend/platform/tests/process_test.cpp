// Child processes: their own process group, stdin from /dev/null, a clear
// error for a program that cannot run, and an end together with the program
// (the update installer's detached kind excepted), even when the thread that
// asked for them is long gone and the program is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// Whether a process runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

platform::SpawnSpec sh(const std::string& script) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

// The first line of a pipe, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

TEST(SpawnProcess, OwnGroupStdinFromDevNullAndTheReasonWhenTheProgramCannotRun) {
  auto r = platform::run_and_collect(sh("ps -o pgid= -p $$; read line; echo \"read=$?\"; echo oops >&2"));
  ASSERT_TRUE(r) << r.error();
  std::istringstream out(r->out);
  long pgid = 0;
  std::string read_status;
  out >> pgid >> read_status;
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
  EXPECT_EQ(read_status, "read=1");  // end of input at once
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status, 0);

  platform::SpawnSpec missing;
  missing.program = "/nonexistent/program";
  auto m = platform::spawn_process(missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("os error 2"), std::string::npos) << m.error();
}

// Run only as the helper program of the next test: starts a child from a
// thread that ends at once and a detached one, prints their pids and waits
// to be killed.
TEST(SpawnProcess, HelperProgram) {
  if (!std::getenv("VORELIN_SPAWN_HELPER")) GTEST_SKIP() << "the helper of DiesWithTheProgramUnlessDetached";
  pid_t child = -1, detached = -1;
  std::thread([&] {
    auto c = platform::spawn_process(sh("sleep 60"));
    if (c) child = c->pid;
  }).join();
  auto spec = sh("sleep 60");
  spec.detached = true;
  if (auto d = platform::spawn_process(spec)) detached = d->pid;
  std::string line = "pids " + std::to_string(child) + " " + std::to_string(detached) + "\n";
  (void)!::write(3, line.data(), line.size());
  std::this_thread::sleep_for(60s);
}

TEST(SpawnProcess, DiesWithTheProgramUnlessDetached) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // the helper writes its line to descriptor 3: the write end placed there by the shell
  auto spec =
      sh("exec \"$0\" --gtest_filter=SpawnProcess.HelperProgram 3>&" + std::to_string(pipe_fds[1]) + " >/dev/null");
  spec.args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  spec.env_set = {{"VORELIN_SPAWN_HELPER", "1"}};
  // the write end stays open across exec for the shell to place it
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFD, 0), 0);
  auto helper = platform::spawn_process(spec);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(helper) << helper.error();
  std::string line = read_line(pipe_fds[0], 20s);
  ::close(pipe_fds[0]);
  pid_t child = -1, detached = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "pids %d %d", &child, &detached), 2) << line;
  ASSERT_GT(child, 0);
  ASSERT_GT(detached, 0);
  // the thread that asked for the child has ended: the child runs on
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(child));

  platform::Child h = *helper;
  ::kill(h.pid, SIGKILL);
  platform::wait_child(h);
  EXPECT_TRUE(gone_within(child, 2s)) << "the child outlived the program";
  EXPECT_TRUE(alive(detached)) << "the detached child ended with the program";
  EXPECT_EQ(::getsid(detached), detached);
  ::kill(detached, SIGKILL);
}
