#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/text.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

using vorelin::err;
using vorelin::Result;

namespace {
struct Pipe {
  int r = -1, w = -1;
  bool open() { int fds[2]; if (pipe2(fds, O_CLOEXEC) != 0) return false; r = fds[0]; w = fds[1]; return true; }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> build_env(const SpawnSpec& spec) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    auto k = kv.substr(0, eq);
    if (!env.count(k)) order.push_back(k);
    env[k] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : spec.env_set) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> out;
  for (auto& k : order) out.push_back(k + "=" + env[k]);
  return out;
}
}  // namespace

Result<Child> spawn_process(const SpawnSpec& spec) {
  // A child that dies must not take us down through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, errp;
  if ((spec.pipe_stdin && !in.open()) || (spec.pipe_stdout && !out.open()) ||
      (spec.pipe_stderr && !errp.open())) {
    int e = errno;
    close_fd(in.r); close_fd(in.w); close_fd(out.r); close_fd(out.w); close_fd(errp.r); close_fd(errp.w);
    return err(vorelin::os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  else if (!spec.detached) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (spec.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, errp.w, 2);
  else if (!spec.detached) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (spec.detached) posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (spec.detached) {
    // A session leader leads its own group already (and may not change it).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program.string());
  for (auto& a : spec.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(spec);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in.r);
  close_fd(out.w);
  close_fd(errp.w);
  if (rc != 0) {
    close_fd(in.w); close_fd(out.r); close_fd(errp.r);
    return err(vorelin::os_error_text(rc));
  }
  Child c;
  c.pid = pid;
  c.in = in.w;
  c.out = out.r;
  c.err = errp.r;
  return c;
}

namespace {
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
}  // namespace

std::optional<int> try_wait(Child& c) {
  if (c.pid <= 0) return -1;
  int st = 0;
  pid_t r = waitpid(c.pid, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    c.pid = -1;
    return -1;
  }
  c.pid = -1;
  return decode_status(st);
}

int wait_child(Child& c) {
  if (c.pid <= 0) return -1;
  int st = 0;
  pid_t r;
  do r = waitpid(c.pid, &st, 0);
  while (r < 0 && errno == EINTR);
  c.pid = -1;
  return r < 0 ? -1 : decode_status(st);
}

void kill_group(const Child& c) {
  if (c.pid > 0) {
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
  }
}

void close_pipes(Child& c) {
  close_fd(c.in);
  close_fd(c.out);
  close_fd(c.err);
}

Result<RunOutput> run_and_collect(const SpawnSpec& spec_in) {
  SpawnSpec spec = spec_in;
  spec.pipe_stdin = false;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto child = spawn_process(spec);
  if (!child) return child.take_error();
  Child c = *child;
  RunOutput ro;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? ro.out : ro.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  close_pipes(c);
  ro.status = wait_child(c);
  return ro;
}

}  // namespace platform
