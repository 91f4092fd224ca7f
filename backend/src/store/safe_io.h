// Opening and reading the files the pages name, without trusting what a name
// leads to:
// - a read opens the file itself (never waiting on a pipe or a device),
//   refuses anything but a regular file, and reads at most its limit plus
//   one byte, whatever size the file reports;
// - a path inside a folder is opened from that folder's handle, so that a
//   folder swapped for a link after a check can never lead a read or a write
//   out of it: openat2 with RESOLVE_BENEATH where the kernel has it (links
//   that stay inside are followed), else each part opened with O_NOFOLLOW
//   (no link is followed).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace store {

namespace fs = std::filesystem;

// The largest document file read whole: well above any real save, log or
// settings file, and far below what would exhaust memory.
inline constexpr uint64_t kDocumentReadLimit = 512ull << 20;
// Images read into a page.
inline constexpr uint64_t kImageReadLimit = 64ull << 20;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct FileRead {
  enum class Status { Ok, NotFound, NotRegular, TooLarge, Failed };
  Status status = Status::Failed;
  std::string data;   // the content, when Ok
  uint64_t size = 0;  // the size the file reports, at least the bytes read
  int error = 0;      // the errno of NotFound and Failed
  bool folder = false;  // NotRegular because it is a folder
  uint64_t limit = 0;   // the limit the read was made with
  explicit operator bool() const { return status == Status::Ok; }
};

// Reads an open file: a regular file of at most `limit` bytes.
FileRead read_bounded(int fd, uint64_t limit);
// Reads a descriptor just opened (and closes it); -1 stands for the failed
// open, its errno still set.
FileRead read_opened(int fd, uint64_t limit);
// Opens `path` (links followed) without blocking and reads it so.
FileRead read_file_bounded(const fs::path& path, uint64_t limit);
// Opens `rel` below the folder `dir_fd` (open_beneath) and reads it so.
FileRead read_beneath_bounded(int dir_fd, std::string_view rel, uint64_t limit);
// Why a read failed, as the last part of a message: the system's message,
// "不是普通文件" or "文件超过 {} 字节的读取上限".
std::string read_failure_text(const FileRead& r);

// Opens `rel` ("/" between parts; empty and "." parts skipped, ".." refused
// with EXDEV) below the folder `dir_fd`, never leaving it through a link.
// An empty `rel` opens the folder itself. Answers the descriptor, or -1 with
// errno set (EXDEV or ELOOP when a link would lead out).
int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode = 0);
// Opens the folder `rel` below `dir_fd` the same way, creating the missing
// ones (mode 0755); the descriptor is opened for reading, so it can be synced.
int make_dirs_beneath(int dir_fd, std::string_view rel);
// The flags every read opens its file with: never waiting on a pipe, never
// taking a terminal.
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
// Opens an existing folder by its path as a handle for the calls above.
Fd open_dir(const fs::path& dir);

// Whether an errno of the calls above means a link would have led out.
inline bool is_escape_error(int e) { return e == EXDEV || e == ELOOP; }

// Tests set this to exercise the part-by-part form on kernels with openat2.
inline std::atomic<bool> force_part_walk{false};

}  // namespace store
