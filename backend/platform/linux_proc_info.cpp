/*
 * Tells whether a process id is in use and which executable it runs, using a null signal and the
 * /proc link.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace platform {

bool process_exists(unsigned pid) {
  // Larger values would turn negative as pid_t, and kill reads zero and negative ids as process
  // groups.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // EPERM means the process exists but we may not signal it.
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> process_image(unsigned pid) {
  if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(size_t(n));
  // Linux appends this mark to the link once the executable's file has been removed.
  static const std::string kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace platform
