#include "translate/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/text.h"
#include "store/data_dir.h"

namespace translate {

namespace fs = std::filesystem;
using vorelin::fill;

void translate_log(std::string_view message) {
  auto dir = store::default_logs_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return;
  fs::path log = *dir / "translate.log";
  auto size = fs::file_size(log, ec);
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
      if (poll(&p, 1, 800) != 1) break;
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}
}  // namespace

void stop_translate_service() {
  auto state = translate_service.take();
  if (!state) return;
  send_shutdown(state->port, state->token);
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
  platform::kill_group(state->child);
  platform::wait_child(state->child);
  platform::close_pipes(state->child);
  translate_log("翻译服务未响应 /shutdown，已强制结束");
}

}  // namespace translate
