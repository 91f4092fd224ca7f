#include "store/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/quick_capture.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "common/base64.h"
#include "store/data_dir.h"
#include "store/export_dirs.h"
#include "store/file_dialogs.h"
#include "store/path_guard.h"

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

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A file: something that, with links followed, is there and is not a folder.
bool is_file(const fs::path& p) {
  struct stat st {};
  return !has_nul(p.native()) && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The whole file, or the errno of what failed.
Result<std::string> read_all(const fs::path& p, int* error_out = nullptr) {
  auto fail = [&](int e) {
    if (error_out) *error_out = e;
    return err(os_error_text(e));
  };
  // Non-blocking, so that a pipe under a file's name cannot hang the caller.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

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
    if (sec || fs::is_directory(s)) continue;
    std::string name = it->path().filename().native();
    if (is_temp_name(name)) continue;
    names.push_back(path_text(name));
  }
  if (ec) return err(fill("读取目录项失败: {}", os_error_text(ec)));
  std::sort(names.begin(), names.end());  // by UTF-8 bytes
  return names;
}

Result<std::string> read_into_base64(const fs::path& p) {
  auto data = read_all(p);
  if (!data) return err(fill("读取 {} 失败: {}", path_text(p), data.error()));
  return vorelin::base64_encode(*data);
}

}  // namespace

Json to_reply(const ListedFile& f) { return Json{{"rel", f.rel}, {"size", f.size}}; }

// ---------------------------------------------------------------- listings

Result<std::vector<std::string>> zq_list_dir(const std::string& root) { return list_folder(root); }

Result<std::vector<std::string>> zq_list_subdir(const std::string& root, const std::string& sub) {
  return list_folder(fs::path(root) / sub);
}

Result<std::vector<ListedFile>> zq_list_files(const std::string& dir) {
  auto guarded = guard_absolute(dir);
  if (!guarded) return guarded.take_error();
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
    uint64_t size = fs::file_size(*full, ec);
    out.push_back(ListedFile{rel, ec ? 0 : size});
  }
  return out;
}

// ---------------------------------------------------------------- reading

Result<std::optional<std::string>> zq_read_text(const std::string& root, const std::string& name) {
  auto p = guard_path(root, name);
  if (!p) return p.take_error();
  int e = 0;
  auto data = read_all(*p, &e);
  if (!data) {
    if (e == ENOENT) return std::optional<std::string>();
    return err(fill("读取 {} 失败: {}", path_text(*p), data.error()));
  }
  if (!vorelin::is_valid_utf8(*data))
    return err(fill("读取 {} 失败: {}", path_text(*p), "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*data));
}

Result<std::string> zq_read_binary(const std::string& path) {
  auto p = guard_absolute(path);
  if (!p) return p.take_error();
  if (!is_file(*p)) return err(fill("文件不存在: {}", path_text(*p)));
  return read_into_base64(*p);
}

Result<std::string> zq_read_image(const std::string& path) {
  auto p = guard_absolute(path);
  if (!p) {
    // A file the user has just dropped on a window, or the image waiting
    // for the next quick capture, may come from anywhere.
    if (!(is_file(path) && (is_dropped_path(path) || app::is_pending_quick_capture_image(path)))) return p.take_error();
    p = fs::path(path);
  }
  if (!is_image_ext(*p)) return err(kImagesOnlyRead);
  if (!is_file(*p)) return err(fill("图片不存在: {}", path_text(*p)));
  return read_into_base64(*p);
}

// ---------------------------------------------------------------- writing

Result<void> zq_write_atomic(const std::string& root, const std::string& name, const std::string& content) {
  auto p = guard_path(root, name);
  if (!p) return p.take_error();
  // The pages keep their saves, manifest and settings here: the folder entry
  // is flushed too, so that a power loss right after cannot lose the rename.
  return write_file_atomic(*p, content, true);
}

Result<void> zq_copy_file(const std::string& root, const std::string& from, const std::string& to) {
  auto src = guard_path(root, from);
  if (!src) return src.take_error();
  auto dst = guard_path(root, to);
  if (!dst) return dst.take_error();
  auto data = read_all(*src);
  if (!data) return err(fill("读取 {} 失败: {}", path_text(*src), data.error()));
  return write_file_atomic(*dst, *data, true);
}

Result<void> zq_write_binary(const std::string& path, const std::string& data) {
  auto p = guard_absolute(path);
  if (!p) return p.take_error();
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  return write_bytes_atomic(*p, *bytes);
}

Result<void> zq_write_image(const std::string& path, const std::string& data) {
  auto p = guard_absolute(path);
  if (!p) return p.take_error();
  if (!is_image_ext(*p)) return err(kImagesOnlyWrite);
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  return write_bytes_atomic(*p, *bytes);
}

Result<void> zq_append_line(const std::string& root, const std::string& name, const std::string& line) {
  auto p = guard_path(root, name);
  if (!p) return p.take_error();
  fs::path parent = p->parent_path();
  if (parent.empty()) return err(kOutsideRoots);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(fill("创建目录 {} 失败: {}", path_text(parent), os_error_text(ec)));

  if (name.ends_with(".log")) {
    struct stat st {};
    if (::stat(p->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateBytes) {
      fs::path rotated = *p;
      rotated.replace_extension(".log.1");
      ::rename(p->c_str(), rotated.c_str());  // a failed rotation only means a longer log
    }
  }

  int fd = ::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(fill("打开 {} 失败: {}", path_text(*p), os_error_text(errno)));
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(fill("追加 {} 失败: {}", path_text(*p), os_error_text(e)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

Result<void> zq_remove_file(const std::string& root, const std::string& name) {
  auto p = guard_path(root, name);
  if (!p) return p.take_error();
  if (::unlink(p->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return err(fill("删除 {} 失败: {}", path_text(*p), os_error_text(errno)));
  return {};
}

Result<void> zq_ensure_dir(const std::string& root) {
  auto p = guard_absolute(root);
  if (!p) return p.take_error();
  std::error_code ec;
  fs::create_directories(*p, ec);
  if (ec) return err(fill("创建目录 {} 失败: {}", path_text(*p), os_error_text(ec)));
  return {};
}

// ---------------------------------------------------------------- export

std::string normalize_path_for_compare(const fs::path& path) {
  auto c = canonicalize_lenient(path);
  return path_text(c ? *c : path);
}

bool is_last_save_path(const fs::path& path) {
  auto chosen = last_save_path.get();
  if (!chosen) return false;
  // Both sides resolved now, so that they name the same file at the moment
  // of writing; compared part by part, case-sensitively.
  auto a = canonicalize_lenient(path);
  auto b = canonicalize_lenient(*chosen);
  return a && b && *a == *b;
}

Result<void> zq_export_file(const std::string& path, const std::string& content) {
  if (!platform::is_absolute_path_text(path) || has_nul(path)) return err("导出路径必须为绝对路径");
  if (!is_last_save_path(path) && !is_in_export_dir(path)) return err("导出路径必须来自本次「另存为」对话框");
  fs::path target(path);
  if (!target.has_filename()) return err("导出路径必须为绝对路径");
  fs::path parent = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return err(fill("导出目录不存在: {}", path_text(parent)));
  return write_file_atomic(target, content, true);
}

// ---------------------------------------------------------------- blueprints

Result<std::string> zq_blueprint_dir() {
  auto data = resolve_data_dir(true);
  if (!data) return data.take_error();
  fs::path dir = data->dir / "blueprints";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建蓝图目录 {} 失败: {}", path_text(dir), os_error_text(ec)));
  return path_text(dir);
}

}  // namespace store
