/*
 * Runs the translation service as a child process and keeps one launch on record. A start either
 * reuses the recorded launch or stops it, spawns a new one, waits for a JSON handshake on its
 * standard output and records the result in translate_service, which the endpoint, touch and stop
 * functions read. Two detached threads empty the child's pipes: one passes on the handshake, the
 * other fills the log and the tail quoted in start errors. stop_translate_service does not lock
 * start_mu itself, because starts and conditional stops call it while holding that mutex.
 */
#include "translate/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/outside_json.h"
#include "common/text.h"
#include "component/component_store.h"
#include "platform/platform.h"
#include "store/data_dir.h"

namespace translate {

namespace fs = std::filesystem;
using vorelin::fill;

// Appends the time in milliseconds, a tab and the message as one line. File errors drop the line
// silently, so a start or stop goes on without its log.
void translate_log(std::string_view message) {
  auto dir = store::default_logs_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return;
  fs::path log = *dir / "translate.log";
  auto size = fs::file_size(log, ec);
  // Above 2 MiB the log becomes translate.log.1, replacing the previous one. A log that does not
  // exist yet sets ec and skips this.
  if (!ec && size > 2097152) {
    fs::remove(*dir / "translate.log.1", ec);
    fs::rename(log, *dir / "translate.log.1", ec);
  }
  std::string line = fill("{}\t{}\n", vorelin::unix_now_ms(), message);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

namespace {
// Connects to 127.0.0.1:port within 800 ms and writes the shutdown request;
// the reply is not read.
void send_shutdown(uint16_t port, const std::string& token) {
  // Non-blocking, so that connect returns at once and poll can bound the wait.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    if (poll(&p, 1, 800) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) rc = 0;
  }
  if (rc == 0) {
    std::string req = fill(
        "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZQ-Token: {}\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n",
        token);
    size_t off = 0;
    while (off < req.size()) {
      pollfd p{fd, POLLOUT, 0};
      // The 800 ms apply to each wait, not to the whole request; after a partial send the loop
      // goes on from off.
      if (poll(&p, 1, 800) != 1) break;
      // With MSG_NOSIGNAL a connection the service has closed gives an error here instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}
}  // namespace

namespace {

// Added to the steady clock by service_clock_now, so idle time can be moved forward without
// waiting.
std::atomic<int64_t> clock_offset_ms{0};

// Held by a start from its reuse check to its record, and by a conditional
// stop: one launch at a time.
std::mutex start_mu;

// The last lines of one launch's error output, shared by its logger thread
// and its launcher. `done` is set when the logger has read to the end.
struct ErrorTail {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool done = false;
};

constexpr size_t kTailLines = 24;
constexpr size_t kTailChars = 500;

// Copies every line of the error output into the log and the tail; ends at
// the end of output, a read failure or a line that is not UTF-8.
void service_output_logger(int fd, std::shared_ptr<ErrorTail> tail) {
  // Holds the bytes after the last newline, so a line or a UTF-8 character split between two reads
  // is checked only once the line is complete.
  std::string pending;
  char chunk[8192];
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!vorelin::is_valid_utf8(line)) return false;
    // Logged before the tail's lock is taken, so final_tail does not wait for file writes.
    translate_log(line);
    std::lock_guard lock(tail->mu);
    if (tail->lines.size() >= kTailLines) tail->lines.pop_front();
    tail->lines.push_back(std::move(line));
    return true;
  };
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) take_line(std::move(pending));
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t lf; reading && (lf = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      reading = take_line(std::move(line));
    }
  }
  ::close(fd);
  std::lock_guard lock(tail->mu);
  tail->done = true;
  tail->cv.notify_all();
}

// Hands the first output line (empty at the end of output or when it is not
// UTF-8) to the launcher, then drains the rest so the service never blocks
// on a full pipe.
void service_line_reader(int fd, std::shared_ptr<std::promise<std::string>> handshake) {
  std::string line;
  char chunk[8192];
  bool sent = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The handshake is already out, so later output is read and thrown away. A promise takes one
    // value; a second set_value would throw.
    if (sent) continue;
    line.append(chunk, static_cast<size_t>(n));
    if (auto lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf + 1);
      handshake->set_value(vorelin::is_valid_utf8(line) ? line : std::string());
      sent = true;
    }
  }
  // Output ended without a newline: whatever came is handed over, so the launcher's wait ends now
  // and not at its timeout.
  if (!sent) handshake->set_value(vorelin::is_valid_utf8(line) ? line : std::string());
  ::close(fd);
}

// The tail once the logger has read what the ended process wrote (at most
// 500 ms, in case something else still holds the pipe).
std::string final_tail(ErrorTail& tail) {
  std::unique_lock lock(tail.mu);
  tail.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return tail.done; });
  return stderr_tail_text({tail.lines.begin(), tail.lines.end()});
}

// Gives 16 random bytes as 32 hex digits, high half first: 0xAF becomes "af". An empty result
// means no random bytes were had, and the start fails on it.
std::string new_token() {
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct ServiceFiles {
  fs::path python, script, root;
};

// Needs the active versions of two components: runtime gives the interpreter and run.py, translate
// the directory passed as --root. Returns nothing when a piece is absent.
std::optional<ServiceFiles> locate_service() {
  auto runtime = component::active_version("runtime");
  if (!runtime) return std::nullopt;
  auto r = component::component_version_dir("runtime", *runtime);
  if (!r) return std::nullopt;
  ServiceFiles f{component::python_in(*r), *r / "run.py", {}};
  std::error_code ec;
  // fs::status follows symbolic links, so the interpreter may be a link to a regular file.
  if (!fs::is_regular_file(fs::status(f.python, ec)) || !component::is_regular_file_nofollow(f.script))
    return std::nullopt;
  auto translate = component::active_version("translate");
  if (!translate) return std::nullopt;
  auto t = component::component_version_dir("translate", *translate);
  if (!t || !component::is_directory_nofollow(*t)) return std::nullopt;
  f.root = *t;
  return f;
}

void end_launch(platform::Child& child) {
  platform::kill_group(child);
  platform::wait_child(child);
}

// The running service's port when it may be reused; marks it used.
std::optional<uint16_t> reuse_recorded() {
  return translate_service.with([](std::optional<TranslateServiceState>& s) -> std::optional<uint16_t> {
    if (!s) return std::nullopt;
    auto now = service_clock_now();
    // A last use later than now counts as no idle time, so the difference cannot turn negative.
    auto idle = now > s->last_used ? now - s->last_used : std::chrono::steady_clock::duration::zero();
    if (idle >= kServiceIdleLimit) return std::nullopt;
    // An ended process leaves its record in place here; the stop call that follows in the start
    // takes it out.
    if (platform::try_wait(s->child)) return std::nullopt;
    s->last_used = now;
    return s->port;
  });
}

}  // namespace

std::chrono::steady_clock::time_point service_clock_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms.load());
}

void advance_service_clock(std::chrono::milliseconds by) { clock_offset_ms += by.count(); }

std::string stderr_tail_text(const std::vector<std::string>& lines) {
  std::string joined;
  // With 30 lines from is 6, so the lines at index 6 to 29 are kept.
  size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += '\n';
    joined += lines[i];
  }
  // keep the last 500 code points: count the bytes that start one
  size_t chars = 0, cut = joined.size();
  // Bytes of the form 10xxxxxx continue a character and are not counted, so in valid UTF-8 the cut
  // lands on a character's first byte. A text of fewer than 500 characters runs down to cut 0 and
  // is kept whole.
  while (cut > 0 && chars < kTailChars) {
    --cut;
    if ((static_cast<unsigned char>(joined[cut]) & 0xC0) != 0x80) ++chars;
  }
  return joined.substr(cut);
}

// Entries that do not begin with two strings are skipped, and further elements are ignored: ["en",
// "zh", 1] gives (en, zh). Anything but an array gives an empty list.
std::vector<std::pair<std::string, std::string>> handshake_pairs(const vorelin::Json& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!pairs.is_array()) return out;
  for (auto& p : pairs)
    if (p.is_array() && p.size() >= 2 && p[0].is_string() && p[1].is_string())
      out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  return out;
}

// Returns the port of a service that has completed its handshake. start_mu is held throughout, so
// a second caller waits and then normally reuses the launch the first one recorded.
vorelin::Result<uint16_t> start_translate_service(std::chrono::milliseconds handshake_wait) {
  std::lock_guard start(start_mu);
  if (auto port = reuse_recorded()) return *port;
  // Clears a launch that is idle too long or has ended. If the new start fails after this, no
  // service is on record.
  stop_translate_service();

  auto files = locate_service();
  if (!files) return vorelin::err(kMissingComponentsText);
  std::string token = new_token();
  if (token.empty()) return vorelin::err("启动翻译服务失败：无法取得随机数");

  platform::SpawnSpec spec;
  spec.program = files->python;
  // Port 0 is passed in; the port to use comes back in the handshake.
  spec.args = {files->script.string(), "--root", files->root.string(), "--port", "0", "--token", token};
  spec.env_set = {{"PYTHONIOENCODING", "utf-8"}};
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  translate_log("启动翻译服务");
  auto spawned = platform::spawn_process(spec);
  if (!spawned) return vorelin::err(fill("启动翻译服务失败：{}", spawned.error()));
  platform::Child child = *spawned;

  auto tail = std::make_shared<ErrorTail>();
  // The threads share ownership of the tail and the promise, because they can outlive this call.
  std::thread(service_output_logger, child.err, tail).detach();
  auto handshake = std::make_shared<std::promise<std::string>>();
  auto first_line = handshake->get_future();
  std::thread(service_line_reader, child.out, handshake).detach();
  child.out = child.err = -1;  // the readers own and close them

  // The process is ended before the tail is read: its end closes its side of the pipe, which lets
  // the logger reach the end of output and set done.
  auto fail_with_tail = [&](const std::string& reason) -> vorelin::Error {
    end_launch(child);
    std::string tail_text = final_tail(*tail);
    translate_log(fill("启动失败：{}", reason));
    return vorelin::err(tail_text.empty() ? reason : fill("{}：{}", reason, tail_text));
  };
  if (first_line.wait_for(handshake_wait) != std::future_status::ready) return fail_with_tail("翻译服务启动超时");
  std::string line = vorelin::trim_unicode(first_line.get());
  if (line.empty()) return fail_with_tail("翻译服务未输出握手（进程已退出）");
  auto parsed = vorelin::parse_outside_json(line);
  if (!parsed) {
    std::string what = parsed.error();  // "[json.exception.parse_error.101] parse error at ..."
    // Drops the library's bracketed prefix, so the message begins at "parse error at ...".
    if (auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
    return fail_with_tail(fill("翻译服务握手格式异常：{}", what));
  }
  vorelin::Json& hs = *parsed;

  // Only the JSON boolean true counts as success; 1, "true" or a missing key is a failure,
  // reported with the handshake's own error text if it has one.
  if (!hs.is_object() || hs.value("ok", vorelin::Json()) != vorelin::Json(true)) {
    std::string reason = hs.is_object() && hs.contains("error") && hs["error"].is_string()
                             ? hs["error"].get<std::string>()
                             : std::string("未知错误");
    end_launch(child);
    std::string tail_text = final_tail(*tail);
    translate_log(fill("启动失败：{}", reason));
    return vorelin::err(tail_text.empty() ? fill("翻译服务启动失败：{}", reason)
                                          : fill("翻译服务启动失败：{}（{}）", reason, tail_text));
  }
  // The conditional yields a temporary copy in both cases, and binding it to a const reference
  // keeps it alive to the end of the function.
  const vorelin::Json& port = hs.contains("port") ? hs["port"] : vorelin::Json();
  // Accepts whole numbers from 1 to 65535, so the narrowing to uint16_t below loses nothing.
  // Negative numbers, fractions and strings fail the type test.
  if (!port.is_number_unsigned() || port.get<uint64_t>() == 0 || port.get<uint64_t>() > 65535) {
    end_launch(child);
    return vorelin::err("翻译服务未返回端口");
  }

  TranslateServiceState state;
  state.child = child;
  state.token = std::move(token);
  state.pairs = handshake_pairs(hs.contains("pairs") ? hs["pairs"] : vorelin::Json());
  state.last_used = service_clock_now();
  state.port = static_cast<uint16_t>(port.get<uint64_t>());
  // Recorded only after every handshake check has passed, so translate_service_endpoint does not
  // hand out a launch that is still starting.
  translate_service.set(std::move(state));
  return static_cast<uint16_t>(port.get<uint64_t>());
}

std::optional<ServiceEndpoint> translate_service_endpoint() {
  return translate_service.with([](std::optional<TranslateServiceState>& s) -> std::optional<ServiceEndpoint> {
    if (!s) return std::nullopt;
    return ServiceEndpoint{s->port, s->token};
  });
}

void touch_translate_service() {
  translate_service.with([](std::optional<TranslateServiceState>& s) {
    if (s) s->last_used = service_clock_now();
  });
}

// The token identifies the launch. If two requests fail on launch A and the first has already
// brought up B, the second still carries A's token, finds no match and leaves B running.
void stop_translate_service_if(const std::string& token) {
  std::lock_guard start(start_mu);
  auto recorded = translate_service_endpoint();
  if (recorded && recorded->token == token) stop_translate_service();
}

void stop_translate_service() {
  // Taking the record out first means that a second stop finds nothing and returns, and that no
  // new request is given this endpoint during the wait.
  auto state = translate_service.take();
  if (!state) return;
  send_shutdown(state->port, state->token);
  // Uses the real steady clock, so advance_service_clock does not shorten the three seconds. The
  // process is checked every 80 ms, and once more before the deadline test ends the loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto ended = platform::try_wait(state->child);
    if (ended) {
      translate_log("翻译服务已退出");
      platform::close_pipes(state->child);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  // The request was not honoured in time, or never arrived, since send_shutdown reports no
  // failure; the process group is killed instead.
  platform::kill_group(state->child);
  platform::wait_child(state->child);
  platform::close_pipes(state->child);
  translate_log("翻译服务未响应 /shutdown，已强制结束");
}

}  // namespace translate
