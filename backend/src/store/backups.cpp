/*
 * Serves backups as JSON replies, working against an open handle on the backups folder instead of
 * full paths. A name goes through backup_path, whose last part becomes the leaf; open_backups
 * supplies the folder handle, and the leaf is then opened, unlinked or moved relative to it.
 * Archiving adds a second handle on "_emergency" and a free name inside it. No state is kept
 * between calls, so a command that touches a file opens the folder again. Tests for a free name
 * are only snapshots; the final rename or copy is what refuses a taken one.
 */
#include "store/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"
#include "store/safe_io.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

// Counted in code points, not bytes: 80 three-byte characters make a 240-byte name before ".json"
// is added.
constexpr size_t kMaxNameChars = 80;
// The last number tried. Counting starts at 2 after the plain name, so one stem can have 999
// archived files.
constexpr int kMaxArchiveCounter = 999;
constexpr const char* kNotFound = "notFound";

Json ok() { return Json{{"ok", true}}; }
Json fail(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "备份" is six bytes but
// counts as 2.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Looks at the entry itself and does not follow a link, so a dangling link still counts as a taken
// name. Any error reads as absent, which is why callers must still finish with an operation that
// refuses to replace.
bool is_there_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whole milliseconds since 1970: 12 s and 345678901 ns give 12345. Earlier times become 0, because
// the unsigned cast would turn a negative second count into a huge number.
uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// The backups folder, reached from the base directory the way the path
// guard reaches its roots: a "backups" that leads out of the base directory
// is refused, and so is a link swapped in after that check. `path` names
// the folder in replies. Without `create`, a missing folder is an empty
// descriptor.
struct BackupsFolder {
  Fd fd;
  fs::path path;
};

Result<BackupsFolder> open_backups(bool create) {
  auto dir = backups_dir();
  if (!dir) return dir.take_error();
  BackupsFolder b{Fd(), *dir};
  auto cannot = [&](int e) {
    if (is_escape_error(e)) return err(kOutsideRoots);
    return err(fill("创建目录 {} 失败: {}", path_text(*dir), os_error_text(e)));
  };
  std::error_code ec;
  // The error is not acted on here: if the base cannot be opened below, `ec` supplies the reason,
  // with ENOENT standing in when it is empty.
  if (create) fs::create_directories(dir->parent_path(), ec);
  auto base = canonicalize_strict(dir->parent_path());
  Fd base_fd = base ? open_dir(*base) : Fd();
  if (!base_fd) {
    if (!create) return b;
    return cannot(ec ? ec.value() : ENOENT);
  }
  struct stat st {};
  if (::fstatat(base_fd.get(), "backups", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!create) return b;
    // EEXIST is no failure: another process may have made the folder since the look above, and the
    // check below judges whatever is there now.
    if (::mkdirat(base_fd.get(), "backups", 0755) != 0 && errno != EEXIST) return cannot(errno);
  }
  auto inside = checked_backups_dir();
  if (!inside) return err(kOutsideRoots);
  // The checked path is made relative to the open base, "/a/b/backups" against "/a/b" giving
  // "backups", so the walk starts at the handle and not at the file system's root.
  int fd = open_beneath(base_fd.get(), inside->lexically_relative(*base).native(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return cannot(errno);
  b.fd = Fd(fd);
  return b;
}

// The emergency archive inside the backups folder, created when missing; a
// link there leading out of the backups folder is refused.
Result<Fd> open_archive(const BackupsFolder& b) {
  Fd fd(make_dirs_beneath(b.fd.get(), "_emergency"));
  if (!fd) {
    // Saved at once, since building the message may make calls that change errno.
    int e = errno;
    return err(fill("创建封存目录失败: {}", is_escape_error(e) ? std::string(kOutsideRoots) : os_error_text(e)));
  }
  return fd;
}

// A free name in the archive folder, as unique_archive_path finds it.
Result<std::string> free_archive_name(int archive_fd, const std::string& stem) {
  std::string first = fill("{}{}", stem, ".json");
  if (!is_there_at(archive_fd, first)) return first;
  // The plain name counts as the first, so with "a.json" and "a(2).json" taken the answer is
  // "a(3).json".
  for (int i = 2; i <= kMaxArchiveCounter; ++i) {
    std::string name = fill("{}({}){}", stem, i, ".json");
    if (!is_there_at(archive_fd, name)) return name;
  }
  return err("同名封存文件过多，请先清理封存目录");
}

// Renames, or copies and deletes when the rename fails; never replaces `to`.
Result<void> move_entry(int from_dir, const std::string& from, int to_dir, const fs::path& to, const std::string& to_leaf) {
  // Every rename failure leads to the copy, a taken target included; the copy then refuses that
  // target too and its error is the one reported.
  if (rename_no_replace_at(from_dir, from.c_str(), to_dir, to_leaf.c_str()) == 0) return {};
  if (int e = copy_file_new_at(from_dir, from.c_str(), to_dir, to, to_leaf); e != 0)
    return err(fill("复制失败(os {}): {}", e, os_error_text(e)));
  // The source goes only after the copy has succeeded, so an earlier failure leaves the original
  // in place. If this step fails both files stay, and the message says so.
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    int e = errno;
    return err(fill("源文件删除失败(os {}): {} —— 副本已生成，但源仍在", e, os_error_text(e)));
  }
  return {};
}

}  // namespace

// Callers must use the returned text, not their argument, since it is trimmed. Refusing "/" keeps
// the name a single path component, which the leaf-based calls below depend on.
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
  // The suffix is added whatever the name looks like: "x.json" becomes "x.json.json".
  return *dir / fill("{}.json", *n);
}

Result<fs::path> emergency_dir() {
  auto dir = backups_dir();
  if (!dir) return dir.take_error();
  return *dir / "_emergency";
}

Result<fs::path> unique_archive_path(const fs::path& archive, const std::string& stem) {
  Fd dir = open_dir(archive);
  auto name = free_archive_name(dir ? dir.get() : AT_FDCWD, stem);
  if (!name) return name.take_error();
  return archive / *name;
}

Result<void> move_file(const fs::path& from, const fs::path& to) {
  // A bare file name has no parent part, so its folder is the working directory.
  fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(fill("复制失败(os {}): {}", errno, os_error_text(errno)));
  return move_entry(AT_FDCWD, from.native(), dir.get(), to, to.filename().native());
}

// Every command resolves the name first (its check's text is the reason),
// then reaches the file from the backups folder's handle.
Json zq_backup_read(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  auto b = open_backups(false);
  if (!b) return fail(fill("读取失败: {}", b.error()));
  if (!b->fd) return fail(kNotFound);
  Fd fd(open_beneath(b->fd.get(), path->filename().native(), kReadFlags));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return fail(kNotFound);
    return fail(fill("读取失败: {}", is_escape_error(e) ? std::string(kOutsideRoots) : os_error_text(e)));
  }
  // Size and time come from the handle being read, so they describe that same file even if its
  // name is given to another one meanwhile.
  struct stat st {};
  bool stat_ok = ::fstat(fd.get(), &st) == 0;
  FileRead r = read_bounded(fd.get(), kDocumentReadLimit);
  if (!r) return fail(fill("读取失败: {}", read_failure_text(r)));
  // JSON text is UTF-8, so other bytes are refused here instead of being altered on the way to the
  // page.
  if (!vorelin::is_valid_utf8(r.data)) return fail("读取失败: 内容不是合法的 UTF-8");
  // A failed fstat does not spoil the read: the content is still answered, with size and time as
  // 0.
  uint64_t size = stat_ok ? static_cast<uint64_t>(st.st_size) : 0, mtime = stat_ok ? mtime_ms(st) : 0;
  return Json{{"ok", true}, {"content", std::move(r.data)}, {"size", size}, {"mtime", mtime}};
}

Json zq_backup_write(const std::string& name, const std::string& content) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  auto b = open_backups(true);
  if (!b) return fail(b.error());
  if (auto r = write_file_atomic_at(b->fd.get(), *path, path->filename().native(), content); !r) return fail(r.error());
  return ok();
}

Json zq_backup_delete(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  auto b = open_backups(false);
  if (!b) return fail(fill("删除失败: {}", b.error()));
  // A missing folder or file counts as deleted, so repeating the command succeeds.
  if (!b->fd) return ok();
  if (::unlinkat(b->fd.get(), path->filename().c_str(), 0) != 0 && errno != ENOENT)
    return fail(fill("删除失败: {}", os_error_text(errno)));
  return ok();
}

Json zq_backup_exists(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  auto b = open_backups(false);
  bool exists = false;
  if (b && b->fd) {
    // O_PATH needs no read permission on the file, so an unreadable backup still exists, while a
    // folder of that name does not count. A backups folder that cannot be opened also answers
    // false, not a failure.
    Fd fd(open_beneath(b->fd.get(), path->filename().native(), O_PATH));
    struct stat st {};
    exists = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return Json{{"ok", true}, {"exists", exists}};
}

Json zq_backup_rename(const std::string& old_name, const std::string& new_name) {
  auto from = backup_path(old_name);
  if (!from) return fail(from.error());
  auto to = backup_path(new_name);
  if (!to) return fail(to.error());
  auto b = open_backups(false);
  if (!b) return fail(b.error());
  const std::string from_leaf = from->filename().native(), to_leaf = to->filename().native();
  if (!b->fd || !is_there_at(b->fd.get(), from_leaf)) return fail(kNotFound);
  // Also a rename to the same name: the file is already there.
  if (is_there_at(b->fd.get(), to_leaf)) return fail("已存在同名备份");
  // The target may have been taken since the test above; move_entry refuses it again.
  if (auto r = move_entry(b->fd.get(), from_leaf, b->fd.get(), *to, to_leaf); !r) return fail(r.error());
  return ok();
}

Json zq_backup_archive(const std::string& name) {
  auto path = backup_path(name);
  if (!path) return fail(path.error());
  auto b = open_backups(false);
  if (!b) return fail(b.error());
  const std::string leaf = path->filename().native();
  if (!b->fd || !is_there_at(b->fd.get(), leaf)) return fail(kNotFound);
  auto archive = open_archive(*b);
  if (!archive) return fail(archive.error());
  // Dereferenced without a test because backup_path has already accepted this same name.
  auto target = free_archive_name(archive->get(), *validate_backup_name(name));
  if (!target) return fail(target.error());
  fs::path to = b->path / "_emergency" / *target;
  if (auto r = move_entry(b->fd.get(), leaf, archive->get(), to, *target); !r) return fail(r.error());
  return Json{{"ok", true}, {"archivedTo", path_text(to)}};
}

Json zq_backup_archive_current(const std::string& name, const std::string& root) {
  auto stem = validate_backup_name(name);
  if (!stem) return fail(stem.error());
  if (vorelin::trim_unicode(root).empty()) return fail("数据目录未知");
  // The folder comes from the resolution, never from the page: a page can
  // only ever have the archive copy its own active save.
  auto data = resolve_data_dir(false);
  if (!data) return fail("数据目录未知");
  Fd data_fd = open_dir(data->dir);
  const std::string source = "saves/" + fill("{}.json", *stem);
  Fd src(data_fd ? open_beneath(data_fd.get(), source, O_PATH) : -1);
  struct stat st {};
  if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("当前存档文件不存在");
  // Creates the folder if needed, as a save can be damaged before the first backup was ever
  // written.
  auto b = open_backups(true);
  if (!b) return fail(fill("创建封存目录失败: {}", b.error()));
  auto archive = open_archive(*b);
  if (!archive) return fail(archive.error());
  // The save "main" is filed as "main_corrupted.json", then "main_corrupted(2).json", so a second
  // rescue keeps the first.
  auto target = free_archive_name(archive->get(), fill("{}_corrupted", *stem));
  if (!target) return fail(target.error());
  fs::path to = b->path / "_emergency" / *target;
  // A copy and not a move: the active save stays where it is.
  if (int e = copy_file_new_at(data_fd.get(), source.c_str(), archive->get(), to, *target); e != 0)
    return fail(fill("封存失败: {}", os_error_text(e)));
  return Json{{"ok", true}, {"archivedTo", path_text(to)}};
}

Json zq_backup_get_dir() {
  // Answers without open_backups, so an `ok` here does not show that the folder can be opened.
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  return Json{{"ok", true}, {"path", path_text(*dir)}};
}

}  // namespace store
