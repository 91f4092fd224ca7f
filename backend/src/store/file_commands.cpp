/*
 * Lists, reads, writes, copies, empties and removes files for the pages, and writes their exports.
 * A typical command turns its path text into a GuardedPath with check_path or check_absolute, runs
 * the after_path_check hook, and from then on works with the GuardedPath instead of the text.
 * Reads pass through read_guarded; replacing a file passes through write_guarded, which opens the
 * folder first and then names the leaf inside it. The export has a gate of its own, built on
 * last_save_path and the remembered export folders.
 */
#include "store/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/quick_capture.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "common/base64.h"
#include "store/data_dir.h"
#include "store/export_dirs.h"
#include "store/file_dialogs.h"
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

constexpr const char* kImagesOnlyRead = "只允许读取图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）";
constexpr const char* kImagesOnlyWrite = "只允许写入图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）";

// The C calls below stop at the first NUL, so a text holding one would name a different file to
// them than to the C++ code.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The guarded file read from its allowed root: a regular file, at most
// `limit` bytes, never through a link swapped in since the check.
FileRead read_guarded(const GuardedPath& g, uint64_t limit) { return read_opened(open_guarded(g, kReadFlags), limit); }

// The message of a failed read; a link that would lead out is the guard's.
std::string read_error(const GuardedPath& g, const FileRead& r) {
  if (r.status == FileRead::Status::Failed && is_escape_error(r.error)) return kOutsideRoots;
  return fill("读取 {} 失败: {}", path_text(g.path), read_failure_text(r));
}

// Replaces the guarded path's entry atomically in its folder, creating the
// missing folders; the folder is reached as it was at the check.
Result<void> write_guarded(const GuardedPath& g, std::string_view content, bool sync_parent) {
  // With no leaf the path names a folder, not an entry in one, so there is nothing to replace.
  if (g.leaf.empty()) return err(fill("替换 {} 失败: {}", path_text(g.path), os_error_text(EISDIR)));
  Fd folder(open_guarded_folder(g, true));
  if (!folder) {
    // errno is saved first, because building the message may make calls that change it.
    int e = errno;
    if (is_escape_error(e)) return err(kOutsideRoots);
    return err(fill("创建目录 {} 失败: {}", path_text(g.path.parent_path()), os_error_text(e)));
  }
  return write_file_atomic_at(folder.get(), g.path, g.leaf, content, sync_parent);
}

// A folder that cannot be reached lists as empty instead of failing, so a page may list one before
// it exists. An error while opening or walking an existing folder is reported.
Result<std::vector<std::string>> list_folder(const fs::path& dir) {
  struct stat st {};
  if (has_nul(dir.native()) || ::stat(dir.c_str(), &st) != 0) return std::vector<std::string>{};
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return err(fill("读取目录 {} 失败: {}", path_text(dir), os_error_text(ec)));
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto s = it->status(sec);
    // status() follows links, so a link to a folder is left out like the folder itself, and a link
    // to a file is listed under the link's name.
    if (sec || fs::is_directory(s)) continue;
    std::string name = it->path().filename().native();
    if (is_temp_name(name)) continue;
    names.push_back(path_text(name));
  }
  // Checked again after the loop, since a failing increment may also end it; a listing cut short
  // must not pass for a full one.
  if (ec) return err(fill("读取目录项失败: {}", os_error_text(ec)));
  std::sort(names.begin(), names.end());  // by UTF-8 bytes
  return names;
}

}  // namespace

Json to_reply(const ListedFile& f) { return Json{{"rel", f.rel}, {"size", f.size}}; }

// ---------------------------------------------------------------- listings

Result<std::vector<std::string>> zq_list_dir(const std::string& root) { return list_folder(root); }

Result<std::vector<std::string>> zq_list_subdir(const std::string& root, const std::string& sub) {
  return list_folder(fs::path(root) / sub);
}

namespace {
// The backups folder is made by the first backup; until then it is no
// allowed root, yet a listing of it is a listing of nothing.
bool is_missing_backups_folder(const std::string& dir) {
  auto backups = backups_dir();
  if (!backups || !platform::is_absolute_path_text(dir)) return false;
  // The added slash makes both spellings of a folder equal: "/d/backups" becomes "/d/backups/",
  // and "/d/backups/" becomes "/d/backups//", which normalizes to the same text.
  if (fs::path(dir + "/").lexically_normal() != (*backups / "").lexically_normal()) return false;
  struct stat st {};
  // lstat, so that a link in that place counts as present even when it leads nowhere. An error
  // other than ENOENT does not prove the folder missing, and the guard's refusal then stands.
  return ::lstat(backups->c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

// Collects the names relative to the guarded folder, sorts them by bytes and then looks up the
// sizes one at a time. The refusal of the guard is turned into an empty list in a single case, the
// backups folder that does not exist yet.
Result<std::vector<ListedFile>> zq_list_files(const std::string& dir) {
  auto guarded = guard_absolute(dir);
  if (!guarded) {
    if (is_missing_backups_folder(dir)) return std::vector<ListedFile>{};
    return guarded.take_error();
  }
  const fs::path& base = *guarded;
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return std::vector<ListedFile>{};
  std::vector<std::string> names;
  if (auto r = collect_files(base, base, names); !r) return r.take_error();
  std::sort(names.begin(), names.end());
  std::vector<ListedFile> out;
  out.reserve(names.size());
  for (auto& rel : names) {
    auto full = join_relative(base, rel);
    if (!full) return full.take_error();
    std::error_code ec;
    // A file whose size cannot be read, for instance one removed since the names were collected,
    // stays in the list with size 0.
    uint64_t size = fs::file_size(*full, ec);
    out.push_back(ListedFile{rel, ec ? 0 : size});
  }
  return out;
}

// ---------------------------------------------------------------- reading

Result<std::optional<std::string>> zq_read_text(const std::string& root, const std::string& name) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  FileRead r = read_guarded(*g, kDocumentReadLimit);
  // A missing file is an answer, not an error: the empty optional lets the caller tell it from an
  // existing file with no bytes, which gives an empty string.
  if (r.status == FileRead::Status::NotFound) return std::optional<std::string>();
  if (!r) return err(read_error(*g, r));
  if (!vorelin::is_valid_utf8(r.data))
    return err(fill("读取 {} 失败: {}", path_text(g->path), "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(r.data));
}

// Reads the whole file within the document limit and cuts it in memory, so max_bytes bounds the
// reply, not the read. With "aa\nbbb\ncc\n" (10 bytes) and max_bytes 4, the search begins at byte
// 5, finds the break at 6, and the reply is "cc\n" with start 7. The search begins one byte ahead
// of the window so that a line starting exactly at the window's first byte is kept: max_bytes 3
// also gives start 7.
Result<Json> zq_read_text_tail(const std::string& root, const std::string& name, uint64_t max_bytes) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  FileRead r = read_guarded(*g, kDocumentReadLimit);
  if (r.status == FileRead::Status::NotFound) return Json();
  if (!r) return err(read_error(*g, r));
  const std::string& data = r.data;
  size_t start = 0;
  if (data.size() > max_bytes) {
    // the first line that begins within the last max_bytes bytes, else the last line
    size_t at = data.find('\n', data.size() - max_bytes - 1);
    // No line begins in the window, or the break found is the file's last byte. The search then
    // runs backwards from before that last byte, so the last line is sent whole even if it is
    // longer than max_bytes. With max_bytes 2 in the example above, the break at 9 is passed over
    // for the one at 6.
    if (at == std::string::npos || at + 1 == data.size()) at = data.rfind('\n', data.size() - 2);
    // Without an earlier break the file is one long line, and start stays 0.
    if (at != std::string::npos) start = at + 1;
  }
  std::string_view text = std::string_view(data).substr(start);
  // Just the part being sent is checked, so damaged bytes in the older part do not block the
  // newest lines.
  if (!vorelin::is_valid_utf8(text))
    return err(fill("读取 {} 失败: {}", path_text(g->path), "stream did not contain valid UTF-8"));
  return Json{{"text", std::string(text)}, {"start", static_cast<uint64_t>(start)}};
}

Result<std::string> zq_read_text_head(const std::string& root, const std::string& name, uint64_t end) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  FileRead r = read_guarded(*g, kDocumentReadLimit);
  // A missing file is let through here on purpose: the next test reports it as a file that changed
  // between the two reads, since the tail was read from it before.
  if (!r && r.status != FileRead::Status::NotFound) return err(read_error(*g, r));
  // The byte before `end` must still be a line break. For the tail that started at 7, data[6] is
  // checked and bytes 0 to 6 are returned; an `end` of 0 has no byte before it and gives an empty
  // text.
  if (!r || r.data.size() < end || (end > 0 && r.data[end - 1] != '\n'))
    return err(fill("读取 {} 失败: {}", path_text(g->path), "文件在两次读取之间变了"));
  r.data.resize(end);
  if (!vorelin::is_valid_utf8(r.data))
    return err(fill("读取 {} 失败: {}", path_text(g->path), "stream did not contain valid UTF-8"));
  return std::move(r.data);
}

Result<std::string> zq_read_binary(const std::string& path) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  FileRead r = read_guarded(*g, kDocumentReadLimit);
  // A folder gets the same answer as a missing file, as there are no bytes to return for either.
  if (r.status == FileRead::Status::NotFound || r.folder) return err(fill("文件不存在: {}", path_text(g->path)));
  if (!r) return err(read_error(*g, r));
  return vorelin::base64_encode(r.data);
}

// The guard is tried first and its refusal is kept: it is returned unless the path is a dropped
// one or the pending quick capture image. Those two exceptions widen where an image may lie, not
// what may be read, because the extension test and the size limit still apply to them.
Result<std::string> read_image_bytes(const std::string& path) {
  auto g = check_absolute(path);
  if (g && after_path_check) after_path_check();
  if (!g && !is_dropped_path(path) && !app::is_pending_quick_capture_image(path)) return g.take_error();
  // For a guarded path the extension is taken from the checked path, not from the text the page
  // sent.
  fs::path p = g ? g->path : fs::path(path);
  if (!is_image_ext(p)) return err(kImagesOnlyRead);
  // A file the user has just dropped on a window, or the image waiting for
  // the next quick capture, may come from anywhere; it is read by its own name.
  FileRead r = g ? read_guarded(*g, kImageReadLimit) : read_file_bounded(p, kImageReadLimit);
  if (r.status == FileRead::Status::NotFound || r.folder) return err(fill("图片不存在: {}", path_text(p)));
  if (!r) {
    if (g) return err(read_error(*g, r));
    return err(fill("读取 {} 失败: {}", path_text(p), read_failure_text(r)));
  }
  return std::move(r.data);
}

Result<std::string> zq_read_image(const std::string& path) {
  auto bytes = read_image_bytes(path);
  if (!bytes) return bytes.take_error();
  return vorelin::base64_encode(*bytes);
}

// The target is checked before the source is read, so a refused target costs no read. The hook can
// run twice here, once inside read_image_bytes for a guarded source and once before the write.
Result<void> zq_copy_image(const std::string& from, const std::string& to) {
  auto g = check_absolute(to);
  if (!g) return g.take_error();
  if (!is_image_ext(g->path)) return err(kImagesOnlyWrite);
  auto bytes = read_image_bytes(from);
  if (!bytes) return bytes.take_error();
  if (after_path_check) after_path_check();
  return write_guarded(*g, *bytes, false);
}

// ---------------------------------------------------------------- writing

Result<void> zq_write_atomic(const std::string& root, const std::string& name, const std::string& content,
                             const std::optional<uint64_t>& size) {
  // Both numbers count bytes, not characters: for the text "保存" the page must give 6.
  if (size && *size != content.size()) return err(kContentSizeMismatch);
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  // The pages keep their saves, manifest and settings here: the folder entry
  // is flushed too, so that a power loss right after cannot lose the rename.
  return write_guarded(*g, content, true);
}

// Both paths are checked before either file is touched. Unlike zq_read_text, a missing source is
// an error here, and the target is then left as it was.
Result<void> zq_copy_file(const std::string& root, const std::string& from, const std::string& to) {
  auto src = check_path(root, from);
  if (!src) return src.take_error();
  auto dst = check_path(root, to);
  if (!dst) return dst.take_error();
  if (after_path_check) after_path_check();
  FileRead r = read_guarded(*src, kDocumentReadLimit);
  if (!r) return err(read_error(*src, r));
  return write_guarded(*dst, r.data, true);
}

Result<std::string> zq_keep_damaged_copy(const std::string& root, const std::string& name) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  auto failed = [&](int e) { return err(fill("另存 {} 失败: {}", path_text(g->path), os_error_text(e))); };
  if (g->leaf.empty()) return failed(EISDIR);
  // The folder is not created: without it there is no damaged file to keep.
  Fd folder(open_guarded_folder(*g, false));
  if (!folder) {
    int e = errno;
    if (is_escape_error(e)) return err(kOutsideRoots);
    return failed(e);
  }
  std::time_t secs = damaged_copy_clock ? damaged_copy_clock() : std::time(nullptr);
  std::tm t{};
  localtime_r(&secs, &t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  // The copy's name keeps the folder part of `name` as the page wrote it.
  const size_t slash = name.find_last_of("/\\");
  // For "saves/a.json" this is "saves/", and the answer reads like
  // "saves/a.json.damaged-20240131-090507", which the page can pass back as a name under the same
  // root.
  const std::string folder_part = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  // The first try has no number, the following ones end in "-2" up to "-99". A taken name is the
  // one failure that leads to another try; if all 99 are taken, EEXIST is reported.
  for (int n = 1; n <= 99; ++n) {
    std::string leaf = g->leaf + ".damaged-" + stamp + (n > 1 ? fill("-{}", n) : std::string());
    int e = copy_file_new_at(folder.get(), g->leaf.c_str(), folder.get(), g->path.parent_path() / leaf, leaf);
    if (e == 0) return folder_part + leaf;
    if (e != EEXIST) return failed(e);
  }
  return failed(EEXIST);
}

Result<void> zq_write_binary(const std::string& path, const std::string& data) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  // Decoded before write_guarded runs, which may create folders, so bad Base64 leaves nothing
  // behind on the disk.
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  return write_guarded(*g, *bytes, false);
}

Result<void> zq_write_image(const std::string& path, const std::string& data) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  if (!is_image_ext(g->path)) return err(kImagesOnlyWrite);
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  return write_guarded(*g, *bytes, false);
}

// A yes holds for the moment of asking and is no permit for later: write_image_bytes runs the
// guard and the extension test again.
Result<void> check_image_target(const std::string& path) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  if (!is_image_ext(g->path)) return err(kImagesOnlyWrite);
  return {};
}

Result<void> write_image_bytes(const std::string& path, std::string_view bytes) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  if (!is_image_ext(g->path)) return err(kImagesOnlyWrite);
  return write_guarded(*g, bytes, false);
}

Result<void> zq_truncate_file(const std::string& root, const std::string& name) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  auto failed = [&](int e) { return err(fill("清空 {} 失败: {}", path_text(g->path), os_error_text(e))); };
  if (g->leaf.empty()) return failed(EISDIR);
  Fd folder(open_guarded_folder(*g, false));
  if (!folder) {
    int e = errno;
    // A missing folder means a missing file, and a file that is not there has nothing to empty.
    // The escape test comes after this, as a different error.
    if (e == ENOENT) return {};
    if (is_escape_error(e)) return err(kOutsideRoots);
    return failed(e);
  }
  // The entry itself, never a file a link there leads to; opened without
  // blocking (a FIFO put in its place) and checked before anything is cut.
  Fd fd(::openat(folder.get(), g->leaf.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return {};
    return failed(e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // Tested on the open descriptor, so it speaks of the very file that would be cut. O_TRUNC is
  // left out of the open flags for the same reason: it would cut before this test.
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  if (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return failed(errno);
  return {};
}

// Appends the bytes exactly as given and adds no line break, so the caller must include one. The
// folder is created if missing, a log that has grown too long is moved aside, and the file is then
// opened, or created, for appending.
Result<void> zq_append_line(const std::string& root, const std::string& name, const std::string& line) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  const fs::path& p = g->path;
  if (g->leaf.empty()) return err(fill("打开 {} 失败: {}", path_text(p), os_error_text(EISDIR)));
  Fd folder(open_guarded_folder(*g, true));
  if (!folder) {
    int e = errno;
    if (is_escape_error(e)) return err(kOutsideRoots);
    return err(fill("创建目录 {} 失败: {}", path_text(p.parent_path()), os_error_text(e)));
  }

  if (name.ends_with(".log")) {
    struct stat st {};
    // The size is taken before the append, so a log may pass the limit by its last line: at
    // exactly 2097152 bytes it still grows, and at 2097153 the next call moves it. The rename
    // replaces an earlier ".log.1", so one old log is kept.
    if (::fstatat(folder.get(), g->leaf.c_str(), &st, 0) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateBytes) {
      std::string rotated = g->leaf + ".1";
      // A failed rotation only means a longer log.
      ::renameat(folder.get(), g->leaf.c_str(), folder.get(), rotated.c_str());
    }
  }

  // After a rotation the name is free, and O_CREAT starts the new log.
  Fd fd(open_guarded(*g, O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (!fd) {
    int e = errno;
    if (is_escape_error(e)) return err(kOutsideRoots);
    return err(fill("打开 {} 失败: {}", path_text(p), os_error_text(e)));
  }
  size_t off = 0;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. An error after such a part leaves that part in the file.
  while (off < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fill("追加 {} 失败: {}", path_text(p), os_error_text(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> zq_remove_file(const std::string& root, const std::string& name) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  auto failed = [&](int e) { return err(fill("删除 {} 失败: {}", path_text(g->path), os_error_text(e))); };
  if (g->leaf.empty()) return failed(EISDIR);
  Fd folder(open_guarded_folder(*g, false));
  if (!folder) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};  // its folder is gone, and so is the file
    if (is_escape_error(e)) return err(kOutsideRoots);
    return failed(e);
  }
  // The entry itself is removed, so a link goes and the file it leads to stays. An entry that is
  // already gone counts as removed, which lets a page repeat the call.
  if (::unlinkat(folder.get(), g->leaf.c_str(), 0) != 0 && errno != ENOENT && errno != ENOTDIR) return failed(errno);
  return {};
}

Result<void> zq_ensure_dir(const std::string& root) {
  auto g = check_absolute(root);
  if (!g) return g.take_error();
  if (after_path_check) after_path_check();
  Fd anchor = open_dir(g->anchor);
  // If the anchor cannot be opened, -1 leads into the same error branch as a failed creation.
  Fd dir(anchor ? make_dirs_beneath(anchor.get(), g->target) : -1);
  if (!dir) {
    int e = errno;
    if (is_escape_error(e)) return err(kOutsideRoots);
    return err(fill("创建目录 {} 失败: {}", path_text(g->path), os_error_text(e)));
  }
  return {};
}

// ---------------------------------------------------------------- export

std::string normalize_path_for_compare(const fs::path& path) {
  // A path that cannot be resolved is compared as it was given.
  auto c = canonicalize_lenient(path);
  return path_text(c ? *c : path);
}

bool is_last_save_path(const fs::path& path) {
  // Until a save dialog has been answered, no path matches.
  auto chosen = last_save_path.get();
  if (!chosen) return false;
  // Both sides resolved now, so that they name the same file at the moment
  // of writing; compared part by part, case-sensitively.
  auto a = canonicalize_lenient(path);
  auto b = canonicalize_lenient(*chosen);
  // If either side cannot be resolved, the answer is no.
  return a && b && *a == *b;
}

// Either gate is enough: the last answer of the save dialog or a remembered export folder. The
// text is tested for being absolute and free of NUL first, since both gates resolve the path on
// the disk.
Result<void> zq_export_file(const std::string& path, const std::string& content) {
  if (!platform::is_absolute_path_text(path) || has_nul(path)) return err("导出路径必须为绝对路径");
  if (!is_last_save_path(path) && !is_in_export_dir(path)) return err("导出路径必须来自本次「另存为」对话框");
  fs::path target(path);
  if (!target.has_filename()) return err("导出路径必须为绝对路径");
  fs::path parent = target.parent_path();
  std::error_code ec;
  // The export does not create folders, in contrast to write_guarded.
  if (!fs::is_directory(parent, ec)) return err(fill("导出目录不存在: {}", path_text(parent)));
  return write_file_atomic(target, content, true);
}

// ---------------------------------------------------------------- blueprints

Result<std::string> zq_blueprint_dir() {
  auto data = resolve_data_dir(true);
  if (!data) return data.take_error();
  fs::path dir = data->dir / "blueprints";
  std::error_code ec;
  // Existing folders are no error here, so the command can be called again at any time.
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建蓝图目录 {} 失败: {}", path_text(dir), os_error_text(ec)));
  return path_text(dir);
}

}  // namespace store
