/*
 * Moves the data directory under a new parent folder and points the configuration at it.
 * zq_set_data_dir checks the target, move_data_dir places the data by rename or copy, and the
 * DataMove it returns records which. Once the configuration is written, finish_data_move clears
 * the old folder; if that write fails, undo_data_move takes the placement back. Finishing earlier
 * would delete the only folder the configuration still names. Both need the same two paths as the
 * move, since DataMove holds only the kind and the entry names.
 */
#include "store/data_dir_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/startup.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

constexpr const char* kSamePlace = "与当前存档位置相同";
constexpr const char* kCannotCreate = "无法创建目标位置";
constexpr const char* kNotWritable = "目标位置无写入权限";

// Uses lstat, so a dangling link counts as an occupied name.
bool is_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<void> move_failed(int e) { return err(fill("迁移目录失败(os {}): {}", e, os_error_text(e))); }

// The form two paths are compared in: canonical as far as they exist.
fs::path comparable(const fs::path& p) {
  auto c = canonicalize_lenient(p);
  return c ? *c : p.lexically_normal();
}

// A fresh, empty folder beside `to`, on the same file system as `to` will be.
Result<fs::path> make_temp_sibling(const fs::path& to) {
  // Tells apart folders made by this process within the same millisecond; the process id does so
  // between processes.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = to.parent_path() / fill(".tmp-{}-{}-{}-{}", path_text(to.filename()), static_cast<long>(getpid()),
                                         vorelin::unix_now_ms(), counter.fetch_add(1));
    // mkdir is itself the test for a fresh name: EEXIST leads to another try, up to 16, and any
    // other error ends the search.
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return move_failed(errno).take_error();
  }
  return move_failed(EEXIST).take_error();
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Moves the named entries from one folder into another, each only onto a
// free name; on a failure the ones already moved go back. 0, or the errno.
int move_entries(const std::vector<fs::path>& names, const fs::path& from, const fs::path& to) {
  for (size_t i = 0; i < names.size(); ++i) {
    // When entry 2 fails, entries 1 and 0 go back in that order. Errors on the way back are
    // ignored so that the first errno is the one returned.
    if (int e = rename_no_replace(from / names[i], to / names[i]); e != 0) {
      while (i-- > 0) (void)rename_no_replace(to / names[i], from / names[i]);
      return e;
    }
  }
  return 0;
}

}  // namespace

// One marker is enough, whatever kind of entry it is, but "saves" must be a directory.
bool is_data_folder(const fs::path& folder) {
  for (const char* marker : {"main.json", "manifest.json", "wal.jsonl", "appSettings.json", "moveTargets.json"})
    if (is_there(folder / marker)) return true;
  std::error_code ec;
  return fs::is_directory(fs::status(folder / "saves", ec));
}

Result<DataMove> move_data_dir(const fs::path& from, const fs::path& to) {
  if (!is_there(to)) {
    if (rename_no_replace(from, to) == 0) return DataMove{DataMove::kRenamed, {}};
    // Another file system, most likely: a complete copy, then its name.
    auto tmp = make_temp_sibling(to);
    if (!tmp) return tmp.take_error();
    std::error_code ec;
    if (auto r = shell::copy_dir_recursive(from, *tmp, &ec); !r) {
      remove_tree(*tmp);
      // EIO stands in when the copy failed without setting an error code, as 0 would read as
      // success in the message.
      return move_failed(ec.value() ? ec.value() : EIO).take_error();
    }
    // Only the finished copy gets the name `to`, so a half-copied folder is never found there.
    if (int e = rename_no_replace(*tmp, to); e != 0) {
      remove_tree(*tmp);
      return move_failed(e).take_error();
    }
    return DataMove{DataMove::kCopied, {}};
  }

  // A folder that already holds other things of the user: the data goes in
  // beside them, and only where a name is free.
  std::vector<fs::path> names;
  std::error_code ec;
  // Collects and checks every name before anything moves, so a clash found here leaves both
  // folders untouched.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path name = it->path().filename();
    if (is_there(to / name))
      return err(
          fill("迁移目录失败(os {}): 目标位置已有同名项 {}: {}", EEXIST, path_text(to / name), os_error_text(EEXIST)));
    names.push_back(std::move(name));
  }
  if (ec) return move_failed(ec.value()).take_error();

  struct stat a {
  }, b{};
  // A rename works only within one file system, which equal device numbers indicate. If either
  // stat fails, the copy below is taken instead.
  if (::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
    if (int e = move_entries(names, from, to); e != 0) return move_failed(e).take_error();
    return DataMove{DataMove::kRenamedEntries, std::move(names)};
  }
  auto tmp = make_temp_sibling(to);
  if (!tmp) return tmp.take_error();
  if (auto r = shell::copy_dir_recursive(from, *tmp, &ec); !r) {
    remove_tree(*tmp);
    return move_failed(ec.value() ? ec.value() : EIO).take_error();
  }
  // On failure move_entries has put the copies back into the temporary folder, which is then
  // deleted; `from` was never changed.
  if (int e = move_entries(names, *tmp, to); e != 0) {
    remove_tree(*tmp);
    return move_failed(e).take_error();
  }
  remove_tree(*tmp);
  return DataMove{DataMove::kCopiedEntries, std::move(names)};
}

void undo_data_move(const DataMove& move, const fs::path& from, const fs::path& to) {
  switch (move.kind) {
    case DataMove::kRenamed:
      (void)rename_no_replace(to, from);
      break;
    // `to` did not exist before the move, so all of it may go; `from` is still whole.
    case DataMove::kCopied:
      remove_tree(to);
      break;
    case DataMove::kRenamedEntries:
      for (auto& name : move.entries) (void)rename_no_replace(to / name, from / name);
      break;
    // Removes only the recorded names, leaving the user's other things in `to` alone.
    case DataMove::kCopiedEntries:
      for (auto& name : move.entries) remove_tree(to / name);
      break;
  }
}

void finish_data_move(const DataMove& move, const fs::path& from) {
  std::error_code ec;
  switch (move.kind) {
    case DataMove::kRenamed:
      return;
    case DataMove::kRenamedEntries:
      fs::remove(from, ec);  // empty by now, unless something new appeared in it
      return;
    // After a copy `from` still holds everything, so the whole tree is removed. A failure is only
    // logged, as the move itself has already succeeded.
    case DataMove::kCopied:
    case DataMove::kCopiedEntries:
      fs::remove_all(from, ec);
      if (ec) {
        std::string line =
            fill("[Vorelin] 存档目录已迁移，旧目录未能删净: {}: {}\n", path_text(from), os_error_text(ec));
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      return;
  }
}

Result<void> zq_set_data_dir(const std::string& new_path) {
  std::string location = vorelin::trim_unicode(new_path);
  if (location.empty() || location.find('\0') != std::string::npos || !platform::is_absolute_path_text(location))
    return err("路径必须为绝对路径");
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  const fs::path l(location);
  // The given path is the parent: "/notes/" is cut to "/notes" and the data goes to
  // "/notes/Vorelin".
  const fs::path n = l / kProductFolder;

  auto current = resolve_data_dir(false);
  if (!current) return current.take_error();
  const fs::path cur = current->dir;
  // The root directory is its own parent, so it stands for itself here.
  const fs::path cur_location = cur.has_parent_path() && cur.parent_path() != cur ? cur.parent_path() : cur;

  const fs::path cn = comparable(n), ccur = comparable(cur);
  // The parents are compared as well, because a current folder with another last name would
  // otherwise pass as a different place.
  if (comparable(l) == comparable(cur_location) || cn == ccur) return err(kSamePlace);
  // With data in "/notes/Vorelin", the location "/notes/Vorelin/x" would put the folder inside
  // itself, where neither a rename nor a recursive copy can work.
  if (lies_within(cn, ccur)) return err("目标位置不能位于当前存档目录内部");
  if (is_data_folder(l)) return err(fill("该位置本身已是一份存档目录，请改填它的上一级目录: {}", path_text(l)));

  std::error_code ec;
  auto l_status = fs::status(l, ec);
  if (!fs::exists(l_status)) {
    fs::create_directories(l, ec);
    if (ec) return err(kCannotCreate);
  } else if (!fs::is_directory(l_status)) {
    return err(fill("目标位置已存在同名文件: {}", path_text(l)));
  }

  auto n_status = fs::status(n, ec);
  // is_there catches a dangling link, which fs::status reports as missing; it falls through to the
  // next branch and is refused.
  if (!fs::exists(n_status) && !is_there(n)) {
    fs::create_directories(n, ec);
    if (ec) return err(kCannotCreate);
    bool writable = probe_writable(n);
    // The folder was made only to test writing. Removing it lets move_data_dir find the name free
    // and rename the whole directory at once.
    fs::remove(n, ec);
    if (!writable) return err(kNotWritable);
  } else if (!fs::is_directory(n_status)) {
    return err(fill("目标位置已存在同名文件: {}", path_text(n)));
  } else if (is_data_folder(n)) {
    return err(fill("目标位置已存在存档目录: {}", path_text(n)));
  } else if (!probe_writable(n)) {
    return err(kNotWritable);
  }

  // With no current folder there is nothing to carry, so an empty one is made and only the
  // configuration changes.
  if (!is_there(cur)) {
    fs::create_directories(n, ec);
    if (ec) return err(kCannotCreate);
    return write_config_data_dir(n);
  }
  auto move = move_data_dir(cur, n);
  if (!move) return move.take_error();
  // The configuration names the new folder as soon as the data is complete
  // there; only then is the old folder cleared away.
  if (auto r = write_config_data_dir(n); !r) {
    // The configuration was not updated, so the data has to return to `cur`.
    undo_data_move(*move, cur, n);
    return r;
  }
  finish_data_move(*move, cur);
  return {};
}

}  // namespace store
