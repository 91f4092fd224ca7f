/*
 * Writes and copies files through a temporary file in the target's own folder. The public
 * functions pass through write_steps_in, which creates, fills, flushes and closes the temporary
 * file before renaming it. Path-based calls first make and open the parent folder; the "_at" forms
 * work in a folder handle the caller already holds. Failures travel as a ReplaceFailure, which
 * failure_text turns into a message and, where asked, an errno. A flag chooses between replacing
 * the target and refusing a name already taken.
 */
#include "store/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"
#include "store/safe_io.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

// Shared by all writes in the process; fetch_add gives concurrent callers different numbers
// without a lock.
std::atomic<uint64_t> g_temp_counter{0};

// The longest target-name part of a temporary name: with the suffix it must
// still fit the file system's 255-byte limit, or a target with a long (but
// valid) name could never be written.
constexpr size_t kTempNameMax = 180;

// Cuts at a character boundary by stepping back over continuation bytes. With max 180, one ASCII
// letter and sixty 3-byte characters make 181 bytes; the cut moves from 180 to 178, where the last
// character starts, and that character is dropped whole.
std::string clip_utf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// ".tmp-{name}-{pid}-{ms}-{n}": the counter makes two writes in the same
// millisecond use different files; the file is created exclusively anyway.
std::string temp_name_for(std::string_view leaf, const char* fallback_name) {
  // A 180-byte name, a 7-digit process id, 13 digits of milliseconds and a 20-digit counter give
  // 228 bytes with the prefix and dashes.
  std::string name = leaf.empty() ? fallback_name : clip_utf8(path_text(fs::path(leaf)), kTempNameMax);
  return fill(".tmp-{}-{}-{}-{}", name, static_cast<long>(getpid()), vorelin::unix_now_ms(),
              g_temp_counter.fetch_add(1));
}

// The steps of every atomic write in the folder `dir_fd` (named `parent` in
// the failure), replacing its entry `leaf`; a failure says where it happened.
std::optional<ReplaceFailure> write_steps_in(int dir_fd, const fs::path& parent, std::string_view leaf,
                                             std::string_view content, const char* fallback_name, bool sync_parent,
                                             bool replace) {
  std::string tmp;
  int fd = -1;
  // A taken name is worth another try because the counter changes it. Other errors end the loop at
  // once, and eight collisions in a row are reported as EEXIST.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_name_for(leaf, fallback_name);
    // O_EXCL refuses a name that already exists, even a dangling link, so the content only goes
    // into a file made here.
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ReplaceFailure{ReplaceFailure::kTemp, parent / tmp, errno};

  // The error is passed by value, so it is saved before close and unlinkat can change errno.
  auto fail_temp = [&](int e) {
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return ReplaceFailure{ReplaceFailure::kTemp, parent / tmp, e};
  };
  size_t off = 0;
  // write may take only part of the data, so off advances by what was accepted. An interrupted
  // call is repeated from the same place, and empty content skips the loop and still makes a file.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_temp(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the
  // target's name on a file with missing content.
  if (::fsync(fd) != 0) return fail_temp(errno);
  // fail_temp is not used here because it would close the descriptor a second time, and that
  // number may by then belong to another thread's file.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return ReplaceFailure{ReplaceFailure::kTemp, parent / tmp, e};
  }
  // A string_view need not end in a null byte, which the rename calls require.
  std::string name(leaf);
  int e = 0;
  if (replace)
    e = ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0 ? 0 : errno;
  else
    e = rename_no_replace_at(dir_fd, tmp.c_str(), dir_fd, name.c_str());
  if (e != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return ReplaceFailure{ReplaceFailure::kRename, parent / tmp, e};
  }
  // The rename is a change to the folder, so the folder needs its own flush for the new entry to
  // survive a power loss.
  if (sync_parent) ::fsync(dir_fd);
  return std::nullopt;
}

// The same by path: the missing folders are made and the folder opened.
std::optional<ReplaceFailure> write_atomic_steps(const fs::path& target, std::string_view content,
                                                 const char* fallback_name, bool sync_parent, bool replace) {
  // A bare name such as "main.json" has an empty parent, which could not be opened; "." means the
  // current folder.
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ReplaceFailure{ReplaceFailure::kFolder, {}, ec.value()};
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // No temporary file exists yet, so the failure is of the kTemp stage with an empty path.
  if (!dir) return ReplaceFailure{ReplaceFailure::kTemp, {}, errno};
  return write_steps_in(dir.get(), parent, target.filename().native(), content, fallback_name, sync_parent, replace);
}

// errno_out is written only on failure, so a caller has to set it beforehand if it reads it after
// a success.
Result<void> failure_text(const std::optional<ReplaceFailure>& failure, const fs::path& target, int* errno_out) {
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

Result<void> write_in(int dir_fd, const fs::path& target, std::string_view leaf, std::string_view content,
                      const char* fallback_name, bool sync_parent, bool replace, int* errno_out) {
  // The parent taken from target only words the failure; the file itself is written in dir_fd.
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return failure_text(write_steps_in(dir_fd, parent, leaf, content, fallback_name, sync_parent, replace), target,
                      errno_out);
}

Result<void> write_atomic(const fs::path& target, std::string_view content, const char* fallback_name, bool sync_parent,
                          bool replace = true, int* errno_out = nullptr) {
  return failure_text(write_atomic_steps(target, content, fallback_name, sync_parent, replace), target, errno_out);
}

}  // namespace

std::optional<ReplaceFailure> replace_file(const fs::path& target, std::string_view content, bool sync_parent) {
  return write_atomic_steps(target, content, "out.bin", sync_parent, true);
}

// Returns the error number itself and not -1, so callers need not read errno afterwards.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS can mean that the flag or the call is unsupported, so the fallback is tried.
  // Others, such as EEXIST for a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails just as surely
  // when the name is taken (folders cannot be linked, and are refused).
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EINVAL;
  // With flags 0 a symbolic link is linked itself and not its target. Both names exist for a
  // moment until the old one is removed.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<void> write_bytes_new(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, "new.bin", false, false);
}

Result<void> write_file_atomic_at(int dir_fd, const fs::path& target, std::string_view leaf, std::string_view content,
                                  bool sync_parent) {
  return write_in(dir_fd, target, leaf, content, "out.json", sync_parent, true, nullptr);
}

// Reads the whole source into memory, up to kDocumentReadLimit, before anything is written; a
// source that cannot be read leaves no temporary file behind.
int copy_file_new_at(int from_dir, const char* from, int to_dir, const fs::path& to, std::string_view to_leaf) {
  // Inside a folder handle the source never leads out of that folder.
  int fd = from_dir == AT_FDCWD ? ::open(from, kReadFlags | O_CLOEXEC) : open_beneath(from_dir, from, kReadFlags);
  FileRead r = read_opened(fd, kDocumentReadLimit);
  if (!r) {
    switch (r.status) {
      case FileRead::Status::NotRegular:
        return EINVAL;
      case FileRead::Status::TooLarge:
        return EFBIG;
      default:
        // A read failure without an error number becomes EIO, since 0 would tell the caller that
        // the copy succeeded.
        return r.error ? r.error : EIO;
    }
  }
  int e = 0;
  if (write_in(to_dir, to, to_leaf, r.data, "copy.bin", false, false, &e)) return 0;
  return e ? e : EIO;
}

int copy_file_new(const fs::path& from, const fs::path& to) {
  fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  std::error_code ec;
  // The folders are made before the source is opened, so they can remain when the copy then fails.
  fs::create_directories(parent, ec);
  if (ec) return ec.value();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return copy_file_new_at(AT_FDCWD, from.c_str(), dir.get(), to, to.filename().native());
}

// The fallback name is used only in the temporary file's name, and only when target has no file
// name part.
Result<void> write_file_atomic(const fs::path& target, std::string_view content, bool sync_parent) {
  return write_atomic(target, content, "out.json", sync_parent);
}

Result<void> write_bytes_atomic(const fs::path& target, std::string_view bytes, bool sync_parent) {
  return write_atomic(target, bytes, "image.bin", sync_parent);
}

}  // namespace store
