#include "store/file_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "common/text.h"
#include "host/dialogs.h"
#include "store/export_dirs.h"
#include "store/path_guard.h"

namespace store {

using vorelin::Json;
using vorelin::path_text;

namespace {

std::optional<std::string> as_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return path_text(*p);
}

// The folder a dialog starts in: the given one when it is an existing folder.
std::optional<fs::path> start_folder(const std::optional<std::string>& dir_text) {
  if (!dir_text) return std::nullopt;
  std::string dir = vorelin::trim_unicode(*dir_text);
  std::error_code ec;
  if (dir.empty() || dir.find('\0') != std::string::npos || !fs::is_directory(dir, ec)) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

std::optional<std::string> zq_pick_save_path(const std::string& default_name,
                                             const std::optional<std::string>& default_dir) {
  host::FileDialogOptions opts;
  opts.kind = host::FileDialogKind::Save;
  opts.default_name = default_name;
  opts.start_folder = start_folder(default_dir);
  auto chosen = host::show_file_dialog(opts);
  if (chosen) last_save_path.set(*chosen);
  return as_text(chosen);
}

std::optional<std::string> zq_pick_open_path() {
  return as_text(host::show_file_dialog({host::FileDialogKind::OpenFile, {}, std::nullopt, {}}));
}

std::optional<std::string> zq_pick_folder(const std::optional<std::string>& default_dir,
                                          const std::optional<std::string>& purpose) {
  auto chosen = host::show_file_dialog({host::FileDialogKind::Folder, {}, start_folder(default_dir), {}});
  if (chosen && purpose && *purpose == "exportDir") {
    // The choice still stands when it cannot be remembered: the export then
    // asks with the save dialog.
    if (auto r = remember_export_dir(*chosen); !r) {
      std::string line = vorelin::fill("[Vorelin] 导出文件夹未能记住: {}\n", r.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return as_text(chosen);
}

Json to_reply(const TextFileReply& r) {
  return Json{{"ok", r.ok},
              {"reason", r.reason ? Json(*r.reason) : Json()},
              {"content", r.content ? Json(*r.content) : Json()},
              {"size", r.size}};
}

namespace {

TextFileReply refused(const char* reason, uint64_t size) { return TextFileReply{false, reason, std::nullopt, size}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TextFileReply zq_read_text_file(const std::string& path, uint64_t max_bytes) {
  if (!is_dropped_path(path)) return refused("denied", 0);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused("notFound", 0);
  if (!S_ISREG(st.st_mode)) return refused("notFile", 0);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return refused("tooLarge", size);
  if (read_text_file_after_size_check) read_text_file_after_size_check();

  // Non-blocking, so that a pipe swapped in after the check cannot hang the task.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return refused("notFound", size);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused("notFile", 0);

  // The reported size may be stale or wrong (the file grew, or it lives on a
  // file system that reports 0): read one byte past the limit at most, and
  // that byte decides.
  const uint64_t limit = max_bytes == std::numeric_limits<uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::string data;
  constexpr size_t kChunk = 64 * 1024;
  while (data.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - data.size()));
    size_t at = data.size();
    data.resize(at + want);
    ssize_t n = ::read(fd.get(), data.data() + at, want);
    if (n < 0) {
      data.resize(at);
      if (errno == EINTR) continue;
      return refused("notFound", size);
    }
    data.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (::fstat(fd.get(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  size = std::max<uint64_t>(size, data.size());
  if (data.size() > max_bytes) return refused("tooLarge", size);

  if (data.find('\0') != std::string::npos) return refused("binary", size);
  auto starts = [&](std::string_view prefix) { return std::string_view(data).starts_with(prefix); };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) return refused("notUtf8", size);
  if (starts("\xEF\xBB\xBF")) data.erase(0, 3);
  if (!vorelin::is_valid_utf8(data)) return refused("notUtf8", size);
  return TextFileReply{true, std::nullopt, std::move(data), size};
}

}  // namespace store
