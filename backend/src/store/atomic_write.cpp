#include "store/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The longest target-name part of a temporary name: with the suffix it must
// still fit the file system's 255-byte limit, or a target with a long (but
// valid) name could never be written.
constexpr size_t kTempNameMax = 180;

std::string clip_utf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// ".tmp-{name}-{pid}-{ms}-{n}": the counter makes two writes in the same
// millisecond use different files; the file is created exclusively anyway.
fs::path temp_path_for(const fs::path& parent, const fs::path& target, const char* fallback_name) {
  std::string name = target.has_filename() ? clip_utf8(path_text(target.filename()), kTempNameMax) : fallback_name;
  return parent / fill(".tmp-{}-{}-{}-{}", name, static_cast<long>(getpid()), vorelin::unix_now_ms(),
                       g_temp_counter.fetch_add(1));
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The steps of every atomic write; a failure says where it happened.
std::optional<ReplaceFailure> write_atomic_steps(const fs::path& target, std::string_view content,
                                                 const char* fallback_name, bool sync_parent, bool replace) {
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ReplaceFailure{ReplaceFailure::kFolder, {}, ec.value()};

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_path_for(parent, target, fallback_name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ReplaceFailure{ReplaceFailure::kTemp, tmp, errno};

  auto fail_temp = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceFailure::kTemp, tmp, e};
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_temp(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_temp(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceFailure::kTemp, tmp, e};
  }
  int e = 0;
  if (replace)
    e = ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  else
    e = rename_no_replace(tmp, target);
  if (e != 0) {
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceFailure::kRename, tmp, e};
  }
  if (sync_parent) fsync_dir(parent);
  return std::nullopt;
}

Result<void> write_atomic(const fs::path& target, std::string_view content, const char* fallback_name, bool sync_parent,
                          bool replace = true, int* errno_out = nullptr) {
  auto failure = write_atomic_steps(target, content, fallback_name, sync_parent, replace);
  if (!failure) return {};
  if (errno_out) *errno_out = failure->error;
  switch (failure->stage) {
    case ReplaceFailure::kFolder: {
      fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
      return err(fill("创建目录 {} 失败: {}", path_text(parent), os_error_text(failure->error)));
    }
    case ReplaceFailure::kTemp:
      return err(fill("写入临时文件失败: {}", os_error_text(failure->error)));
    case ReplaceFailure::kRename:
      break;
  }
  return err(fill("替换 {} 失败: {}", path_text(target), os_error_text(failure->error)));
}

}  // namespace

std::optional<ReplaceFailure> replace_file(const fs::path& target, std::string_view content, bool sync_parent) {
  return write_atomic_steps(target, content, "out.bin", sync_parent, true);
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails just as surely
  // when the name is taken (folders cannot be linked, and are refused).
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EINVAL;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<void> write_bytes_new(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, "new.bin", false, false);
}

int copy_file_new(const fs::path& from, const fs::path& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  std::string data;
  if (e == 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (e == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (e != 0) return e;
  if (write_atomic(to, data, "copy.bin", false, false, &e)) return 0;
  return e ? e : EIO;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view content, bool sync_parent) {
  return write_atomic(target, content, "out.json", sync_parent);
}

Result<void> write_bytes_atomic(const fs::path& target, std::string_view bytes, bool sync_parent) {
  return write_atomic(target, bytes, "image.bin", sync_parent);
}

}  // namespace store
