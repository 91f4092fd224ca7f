#include "store/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

constexpr size_t kMaxNameChars = 80;
constexpr int kMaxArchiveCounter = 999;
constexpr const char* kNotFound = "notFound";

Json ok() { return Json{{"ok", true}}; }
Json fail(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// The whole file, or the errno of what failed.
Result<std::string> read_file(const fs::path& p, int& error) {
  // Non-blocking, so that a pipe under a backup's name cannot hang the caller.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return err(os_error_text(error));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return err(os_error_text(error));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Finds a free name for `stem` in the emergency archive, creating the
// archive on the way; the reason text on failure.
Result<fs::path> archive_target(const std::string& stem) {
  auto dir = emergency_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(fill("创建封存目录失败: {}", os_error_text(ec)));
  return unique_archive_path(*dir, stem);
}

}  // namespace

Result<std::string> validate_backup_name(const std::string& name) {
  std::string n = vorelin::trim_unicode(name);
  if (n.empty()) return err("名称不能为空");
  if (n == "." || n == "..") return err("名称不合法");
  if (code_points(n) > kMaxNameChars) return err("名称不合法");
  // A NUL would cut the name short in every system call, so that another
  // file than the named one would be touched.
  if (n.find_first_of(std::string_view("\"*/:<>?\\|\0", 10)) != std::string::npos) return err("名称含非法字符");
  return n;
}

Result<fs::path> backup_path(const std::string& name) {
  auto dir = backups_dir();
  if (!dir) return dir.take_error();
  auto n = validate_backup_name(name);
  if (!n) return n.take_error();
  return *dir / fill("{}.json", *n);
}

Result<fs::path> emergency_dir() {
  auto dir = backups_dir();
  if (!dir) return dir.take_error();
  return *dir / "_emergency";
}

Result<fs::path> unique_archive_path(const fs::path& archive, const std::string& stem) {
  fs::path first = archive / fill("{}{}", stem, ".json");
  if (!is_there(first)) return first;
  for (int i = 2; i <= kMaxArchiveCounter; ++i) {
    fs::path p = archive / fill("{}({}){}", stem, i, ".json");
    if (!is_there(p)) return p;
  }
  return err("同名封存文件过多，请先清理封存目录");
}

Result<void> move_file(const fs::path& from, const fs::path& to) {
  if (rename_no_replace(from, to) == 0) return {};
  if (int e = copy_file_new(from, to); e != 0) return err(fill("复制失败(os {}): {}", e, os_error_text(e)));
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    return err(fill("源文件删除失败(os {}): {} —— 副本已生成，但源仍在", e, os_error_text(e)));
  }
  return {};
}

Json zq_backup_read(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  int error = 0;
  auto text = read_file(*path, error);
  if (!text) return error == ENOENT ? fail(kNotFound) : fail(fill("读取失败: {}", text.error()));
  if (!vorelin::is_valid_utf8(*text)) return fail("读取失败: 内容不是合法的 UTF-8");
  uint64_t size = 0, mtime = 0;
  if (struct stat st{}; ::stat(path->c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    mtime = mtime_ms(st);
  }
  return Json{{"ok", true}, {"content", std::move(*text)}, {"size", size}, {"mtime", mtime}};
}

Json zq_backup_write(const std::string& name, const std::string& content) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  if (auto r = write_file_atomic(*path, content); !r) return fail(r.error());
  return ok();
}

Json zq_backup_delete(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(fill("删除失败: {}", os_error_text(errno)));
  return ok();
}

Json zq_backup_exists(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  struct stat st {};
  bool exists = ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return Json{{"ok", true}, {"exists", exists}};
}

Json zq_backup_rename(const std::string& old_name, const std::string& new_name) {
  auto from = backup_path(old_name);
  if (!from) return fail(from.error());
  auto to = backup_path(new_name);
  if (!to) return fail(to.error());
  if (!is_there(*from)) return fail(kNotFound);
  // Also a rename to the same name: the file is already there.
  if (is_there(*to)) return fail("已存在同名备份");
  if (auto r = move_file(*from, *to); !r) return fail(r.error());
  return ok();
}

Json zq_backup_archive(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  if (!is_there(*path)) return fail(kNotFound);
  auto target = archive_target(*validate_backup_name(name));
  if (!target) return fail(target.error());
  if (auto r = move_file(*path, *target); !r) return fail(r.error());
  return Json{{"ok", true}, {"archivedTo", path_text(*target)}};
}

Json zq_backup_archive_current(const std::string& name, const std::string& root) {
  auto stem = validate_backup_name(name);
  if (!stem) return fail(stem.error());
  if (vorelin::trim_unicode(root).empty()) return fail("数据目录未知");
  // The folder comes from the resolution, never from the page: a page can
  // only ever have the archive copy its own active save.
  auto data = resolve_data_dir(false);
  if (!data) return fail("数据目录未知");
  fs::path source = data->dir / "saves" / fill("{}.json", *stem);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("当前存档文件不存在");
  auto target = archive_target(fill("{}_corrupted", *stem));
  if (!target) return fail(target.error());
  if (int e = copy_file_new(source, *target); e != 0) return fail(fill("封存失败: {}", os_error_text(e)));
  return Json{{"ok", true}, {"archivedTo", path_text(*target)}};
}

Json zq_backup_get_dir() {
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  return Json{{"ok", true}, {"path", path_text(*dir)}};
}

}  // namespace store
