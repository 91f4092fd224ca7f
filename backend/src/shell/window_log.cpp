/*
 * Formats one close step together with the two current close preferences and appends it to
 * window.log. Logging is best effort: without a folder or an open file the line is dropped and the
 * caller is not told.
 */
#include "shell/window_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/text.h"
#include "ipc/flags.h"
#include "store/data_dir.h"

namespace shell {

void log_window_event(std::string_view entry, std::string_view branch, std::string_view detail) {
  auto dir = store::default_logs_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  std::string line = vorelin::fill("{}\tentry={}\tbranch={}\tcloseToTray={}\tasked={}\t{}\n", vorelin::unix_now_ms(),
                                   entry, branch, ipc::close_to_tray.load(), ipc::close_to_tray_asked.load(), detail);
  // O_APPEND places each write at the current end of the file, so lines from separate opens do not
  // overwrite each other.
  int fd = ::open((*dir / "window.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());  // one write per line
  ::close(fd);
}

}  // namespace shell
