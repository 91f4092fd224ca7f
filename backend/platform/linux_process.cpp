#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

using vorelin::err;
using vorelin::Result;

namespace {
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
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

// Everything the child needs between fork and exec, built beforehand: the
// child may only make system calls until it runs the program.
struct Prepared {
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  const char* program = nullptr;
  int stdin_from = -1, stdout_to = -1, stderr_to = -1;  // -1: keep ours
  bool detached = false;
  pid_t parent = 0;
};

// Puts `from` on descriptor `to`, open across exec.
bool place_fd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// Closes every descriptor from 3 up except `keep`.
void close_beyond_standard(int keep) {
  auto k = static_cast<unsigned>(keep);
  if ((k <= 3 || ::close_range(3, k - 1, 0) == 0) && ::close_range(k + 1, ~0U, 0) == 0) return;
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? int(lim.rlim_cur) : 65536;
  for (int fd = 3; fd < top; ++fd)
    if (fd != keep) ::close(fd);
}

// The child's side: only async-signal-safe calls. A failure is reported as
// its errno on `report` (close-on-exec: a successful exec closes it unwritten).
[[noreturn]] void become_child(const Prepared& p, int report) {
  int failed = 0;
  if (p.detached) {
    if (::setsid() < 0) failed = errno;
  } else {
    if (::setpgid(0, 0) != 0) failed = errno;
    // Ended by the kernel when the thread that forked us ends, which lives as
    // long as the program; a parent gone before this call is caught here.
    if (!failed && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed = errno;
    if (!failed && ::getppid() != p.parent) ::_exit(127);
  }
  if (!failed && ((p.stdin_from >= 0 && !place_fd(p.stdin_from, 0)) ||
                  (p.stdout_to >= 0 && !place_fd(p.stdout_to, 1)) || (p.stderr_to >= 0 && !place_fd(p.stderr_to, 2))))
    failed = errno;
  if (!failed) {
    if (p.detached) close_beyond_standard(report);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.program, p.argv.data(), p.envp.data());
    failed = errno;
  }
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

// Forks and runs the program; answers the child's pid once it runs the
// program, or the reason it could not. Signals are held off this thread
// around the fork, so no handler of ours ever runs in the child.
Result<pid_t> fork_exec(const Prepared& p) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(vorelin::os_error_text(errno));
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) become_child(p, report[1]);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return err(vorelin::os_error_text(fork_errno));
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return err(vorelin::os_error_text(child_errno));
  }
  return pid;
}

// The one thread that forks the children that must end with us: the kernel's
// parent-death signal follows the thread that forked, and the task pools'
// threads come and go. It lives as long as the program and takes no signals.
class SpawnerThread {
 public:
  SpawnerThread() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  Result<pid_t> run(const Prepared& p) {
    auto task = std::make_shared<std::packaged_task<Result<pid_t>()>>([&p] { return fork_exec(p); });
    auto answer = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return answer.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

SpawnerThread& spawner() {
  static SpawnerThread* s = new SpawnerThread();
  return *s;
}

}  // namespace

Result<Child> spawn_process(const SpawnSpec& spec) {
  // A child that dies must not take us down through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, errp;
  int null_in = -1, null_out = -1;
  auto close_all = [&] {
    close_fd(in.r);
    close_fd(in.w);
    close_fd(out.r);
    close_fd(out.w);
    close_fd(errp.r);
    close_fd(errp.w);
    close_fd(null_in);
    close_fd(null_out);
  };
  if ((spec.pipe_stdin && !in.open()) || (spec.pipe_stdout && !out.open()) || (spec.pipe_stderr && !errp.open())) {
    int e = errno;
    close_all();
    return err(vorelin::os_error_text(e));
  }
  // stdin from /dev/null unless piped; a detached program keeps our stdout and stderr
  bool null_output = !spec.detached && (!spec.pipe_stdout || !spec.pipe_stderr);
  if (!spec.pipe_stdin) null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_output) null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if ((!spec.pipe_stdin && null_in < 0) || (null_output && null_out < 0)) {
    int e = errno;
    close_all();
    return err(vorelin::os_error_text(e));
  }

  Prepared p;
  p.program = spec.program.c_str();
  p.argv_text.push_back(spec.program.string());
  for (auto& a : spec.args) p.argv_text.push_back(a);
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.env_text = build_env(spec);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.stdin_from = spec.pipe_stdin ? in.r : null_in;
  p.stdout_to = spec.pipe_stdout ? out.w : null_out;
  p.stderr_to = spec.pipe_stderr ? errp.w : null_out;
  p.detached = spec.detached;
  p.parent = ::getpid();

  // The installer must outlive us: it is forked here, without the parent-death signal.
  auto pid = spec.detached ? fork_exec(p) : spawner().run(p);
  close_fd(in.r);
  close_fd(out.w);
  close_fd(errp.w);
  close_fd(null_in);
  close_fd(null_out);
  if (!pid) {
    close_fd(in.w);
    close_fd(out.r);
    close_fd(errp.r);
    return pid.take_error();
  }
  Child c;
  c.pid = *pid;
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
