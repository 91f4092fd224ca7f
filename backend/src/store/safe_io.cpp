#include "store/safe_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/text.h"

namespace store {

using vorelin::fill;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Set once a kernel has answered that it lacks openat2.
std::atomic<bool> g_no_openat2{false};

constexpr size_t kChunk = 64 * 1024;

// The parts of a relative path, without empty and "." parts; false for "..".
bool clean_parts(std::string_view rel, std::vector<std::string_view>& parts) {
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(at, slash - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return true;
}

int open_with_openat2(int dir_fd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the check of a ".." inside a link; worth a retry.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
    return -1;
  }
}

// ELOOP when the part is a link (O_NOFOLLOW reports a link met as a folder
// as ENOTDIR); the errno as it was otherwise.
int why_not_opened(int dir_fd, std::string_view part, int e) {
  if (e != ENOTDIR) return e;
  struct stat st {};
  std::string name(part);
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return e;
}

int open_part_by_part(int dir_fd, const std::vector<std::string_view>& parts, int flags, mode_t mode) {
  Fd held;  // the folder reached so far, when it is not `dir_fd` itself
  int cur = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    int fd = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      errno = why_not_opened(cur, parts[i], errno);
      return -1;
    }
    held = Fd(fd);
    cur = held.get();
  }
  std::string last(parts.back());
  int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    errno = why_not_opened(cur, parts.back(), errno);
    return -1;
  }
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
  struct stat st {};
  if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

}  // namespace

int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string_view> parts;
  if (!clean_parts(rel, parts)) {
    errno = EXDEV;
    return -1;
  }
  if (parts.empty()) return ::openat(dir_fd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (!force_part_walk.load() && !g_no_openat2.load()) {
    std::string clean;
    for (auto p : parts) {
      if (!clean.empty()) clean += '/';
      clean.append(p);
    }
    int fd = open_with_openat2(dir_fd, clean, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2.store(true);
  }
  return open_part_by_part(dir_fd, parts, flags, mode);
}

int make_dirs_beneath(int dir_fd, std::string_view rel) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
  int fd = open_beneath(dir_fd, rel, kDirFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::vector<std::string_view> parts;
  if (!clean_parts(rel, parts)) {
    errno = EXDEV;
    return -1;
  }
  Fd cur(::openat(dir_fd, ".", kDirFlags | O_CLOEXEC));
  if (!cur) return -1;
  for (auto part : parts) {
    // Each folder is reached from the one before it, so never outside `dir_fd`.
    int next = open_beneath(cur.get(), part, kDirFlags);
    if (next < 0 && errno == ENOENT) {
      std::string name(part);
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
      next = open_beneath(cur.get(), part, kDirFlags);
    }
    if (next < 0) return -1;
    cur = Fd(next);
  }
  int out = ::dup(cur.get());
  if (out >= 0) ::fcntl(out, F_SETFD, FD_CLOEXEC);
  return out;
}

Fd open_dir(const fs::path& dir) { return Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

FileRead read_bounded(int fd, uint64_t limit) {
  FileRead r;
  r.limit = limit;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.status = FileRead::Status::NotRegular;
    r.folder = S_ISDIR(st.st_mode);
    return r;
  }
  r.size = static_cast<uint64_t>(st.st_size);
  if (r.size > limit) {
    r.status = FileRead::Status::TooLarge;
    return r;
  }
  // The reported size may be stale or wrong (the file grew, or its file
  // system reports 0, as /proc does): at most one byte past the limit is
  // read, and that byte decides.
  const uint64_t cap = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  std::string data;
  if (r.size > 0) data.reserve(static_cast<size_t>(std::min<uint64_t>(r.size + 1, cap)));
  while (data.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, cap - data.size()));
    size_t at = data.size();
    data.resize(at + want);
    ssize_t n = ::read(fd, data.data() + at, want);
    if (n < 0) {
      data.resize(at);
      if (errno == EINTR) continue;
      // Some /proc files refuse reads of odd sizes: refused the one byte past
      // the limit, such a file has more to give.
      if (errno == EINVAL && at == limit) {
        r.size = std::max<uint64_t>(r.size, cap);
        r.status = FileRead::Status::TooLarge;
        return r;
      }
      r.error = errno;
      return r;
    }
    data.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  r.size = std::max<uint64_t>(r.size, data.size());
  if (data.size() > limit) {
    r.status = FileRead::Status::TooLarge;
    return r;
  }
  r.status = FileRead::Status::Ok;
  r.data = std::move(data);
  return r;
}

FileRead read_opened(int fd, uint64_t limit) {
  if (fd < 0) {
    FileRead r;
    r.error = errno;
    if (errno == ENOENT || errno == ENOTDIR) r.status = FileRead::Status::NotFound;
    return r;
  }
  Fd owned(fd);
  return read_bounded(owned.get(), limit);
}

FileRead read_file_bounded(const fs::path& path, uint64_t limit) {
  if (path.native().find('\0') != std::string::npos) {
    FileRead r;
    r.status = FileRead::Status::NotFound;
    r.error = ENOENT;
    return r;
  }
  // Non-blocking, so that a pipe or a device under the name cannot hang us.
  return read_opened(::open(path.c_str(), kReadFlags | O_CLOEXEC), limit);
}

FileRead read_beneath_bounded(int dir_fd, std::string_view rel, uint64_t limit) {
  return read_opened(open_beneath(dir_fd, rel, kReadFlags), limit);
}

std::string read_failure_text(const FileRead& r) {
  switch (r.status) {
    case FileRead::Status::NotRegular:
      return "不是普通文件";
    case FileRead::Status::TooLarge:
      return fill("文件超过 {} 字节的读取上限", r.limit);
    default:
      return vorelin::os_error_text(r.error);
  }
}

}  // namespace store
