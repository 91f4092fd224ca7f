#include "store/path_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/events.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

// A NUL inside a path would be cut off by every system call, so the file
// acted on would differ from the one checked: such paths are never valid.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<std::string> split_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), ie = inner.end();
  for (auto o = outer.begin(), oe = outer.end(); o != oe; ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == ie || *i != *o) return false;
    ++i;
  }
  return true;
}

Result<fs::path> canonicalize_strict(const fs::path& p) {
  if (has_nul(p.native())) return err(kOutsideRoots);
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return err(os_error_text(ec));
  return c;
}

Result<fs::path> canonicalize_lenient(const fs::path& p) {
  if (p.empty() || has_nul(p.native())) return err(kOutsideRoots);
  fs::path abs = p;
  if (!abs.is_absolute()) {
    std::error_code ec;
    abs = fs::current_path(ec) / p;
    if (ec) return err(os_error_text(ec));
  }
  std::deque<std::string> todo;
  for (const auto& part : abs.relative_path()) todo.push_back(part.native());

  fs::path done = "/";
  bool missing = false;  // nothing below this point exists
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (missing) return err(kOutsideRoots);
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    if (!missing) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        // Followed even when its target is missing, so that a link can never
        // stand for a place other than the one it leads to.
        if (++links > 40) return err(os_error_text(ELOOP));
        auto target = read_link(next);
        if (!target) return err(os_error_text(errno));
        fs::path t(*target);
        std::vector<std::string> parts;
        for (const auto& tp : t.relative_path()) parts.push_back(tp.native());
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (t.is_absolute()) done = "/";
        continue;
      } else if (!S_ISDIR(st.st_mode)) {
        missing = true;  // nothing can lie below a file
      }
    }
    done = std::move(next);
  }
  return done;
}

std::optional<fs::path> dragout_dir() {
  auto tmp = platform::user_temp_dir();
  if (!tmp) return std::nullopt;
  return *tmp / "Kestova_dragout";
}

std::vector<fs::path> allowed_roots() {
  std::vector<fs::path> candidates;
  if (auto data = resolve_data_dir(true)) {
    candidates.push_back(data->dir);
    candidates.push_back(data->dir / "blueprints");
  }
  if (auto b = backups_dir()) candidates.push_back(*b);
  if (auto i = images_dir()) candidates.push_back(*i);
  if (auto d = dragout_dir()) candidates.push_back(*d);

  std::vector<fs::path> roots;
  for (auto& c : candidates) {
    auto canonical = canonicalize_strict(c);
    if (!canonical) continue;
    if (std::find(roots.begin(), roots.end(), *canonical) == roots.end()) roots.push_back(std::move(*canonical));
  }
  return roots;
}

bool is_allowed_root(const fs::path& canonical) {
  for (auto& root : allowed_roots())
    if (lies_within(canonical, root)) return true;
  return false;
}

Result<fs::path> guard_path(const std::string& root, const std::string& name) {
  std::string n = vorelin::trim_unicode(name);
  if (n.empty() || has_nul(name) || platform::is_absolute_path_text(n)) return err(kNameMustBeRelative);
  std::string m = n;
  std::replace(m.begin(), m.end(), '\\', '/');
  if (m.starts_with('/') || m.find(':') != std::string::npos) return err(kNameMustBeRelative);
  for (auto& part : split_parts(m))
    if (part == "..") return err(kNameMustBeRelative);

  auto r = canonicalize_strict(root);
  if (!r || !is_allowed_root(*r)) return err(kOutsideRoots);
  fs::path p = *r;
  for (auto& part : split_parts(name))
    if (!part.empty() && part != ".") p /= part;

  auto c = canonicalize_lenient(p);
  if (!c || !lies_within(*c, *r)) return err(kOutsideRoots);
  return p;
}

Result<fs::path> guard_absolute(const std::string& path) {
  if (!platform::is_absolute_path_text(path)) return err(kOutsideRoots);
  auto c = canonicalize_lenient(path);
  if (!c || !is_allowed_root(*c)) return err(kOutsideRoots);
  return fs::path(path);
}

Result<fs::path> join_relative(const fs::path& base, std::string_view rel) {
  auto fail = [&] { return err(fill("非法相对路径: {}", rel)); };
  if (has_nul(rel)) return fail();
  std::string m(rel);
  std::replace(m.begin(), m.end(), '\\', '/');
  fs::path out = base;
  for (auto& part : split_parts(m)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string::npos) return fail();
    out /= part;
  }
  if (!lies_within(out, base)) return fail();
  return out;
}

Result<void> collect_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return err(fill("读取目录 {} 失败: {}", path_text(dir), os_error_text(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) return err(fill("读取目录项失败: {}", os_error_text(ec)));
    const fs::path& entry = it->path();
    std::error_code sec;
    auto lst = fs::symlink_status(entry, sec);
    auto st = fs::status(entry, sec);
    if (!sec && fs::is_directory(st)) {
      // Links to folders are not entered: a walk never leaves the folder
      // through a link, and never loops.
      if (fs::is_symlink(lst)) continue;
      if (auto r = collect_files(root, entry, out); !r) return r;
      continue;
    }
    fs::path rel = entry.lexically_relative(root);
    if (rel.empty()) continue;
    std::string text;
    bool temp = false;
    for (const auto& part : rel) {
      if (is_temp_name(part.native())) temp = true;
      if (!text.empty()) text += '/';
      text += path_text(part);
    }
    if (!temp) out.push_back(std::move(text));
  }
  if (ec) return err(fill("读取目录项失败: {}", os_error_text(ec)));
  return {};
}

bool is_dropped_path(const std::string& path) {
  auto c = canonicalize_strict(path);
  if (!c) return false;
  auto list = shell::dropped_paths.get();
  if (!list) return false;
  return std::find(list->begin(), list->end(), *c) != list->end();
}

bool is_image_ext(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!vorelin::is_valid_utf8(ext)) return false;
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const char* known : {"webp", "png", "jpg", "jpeg", "gif", "bmp"})
    if (ext == known) return true;
  return false;
}

Result<fs::path> images_dir() {
  auto pictures = platform::pictures_dir();
  if (!pictures) return err("无法解析用户目录（HOME 未设置）");
  fs::path current = *pictures / "Vorelin_images";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) return current;
  fs::path legacy = *pictures / "Kestova_images";
  if (!fs::is_directory(fs::status(legacy, ec))) return current;
  fs::rename(legacy, current, ec);
  return ec ? legacy : current;
}

Result<fs::path> backups_dir() {
  auto base = base_dir.get();
  if (!base) return err("无法解析应用数据目录");
  return *base / "backups";
}

Result<std::string> zq_image_dir() {
  auto dir = images_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(fill("创建图片目录 {} 失败: {}", path_text(*dir), os_error_text(ec)));
  return path_text(*dir);
}

}  // namespace store
