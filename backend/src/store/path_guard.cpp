#include "store/path_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/events.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/safe_io.h"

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

// The parts of a name between "/" and "\" separators, empty ones included.
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::string> read_link_at(int dir_fd, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Pushes the "/"-separated parts of `text` onto the stack `todo` (whose top
// is its back) so that they come off in order; false when the walk would
// take more parts than any real path has.
bool push_parts(std::vector<std::string>& todo, std::string_view text) {
  size_t before = todo.size();
  size_t end = text.size();
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] != '/') continue;
    if (end > i + 1) todo.emplace_back(text.substr(i + 1, end - i - 1));
    end = i;
  }
  if (end > 0) todo.emplace_back(text.substr(0, end));
  return todo.size() - before <= kMaxPathParts && todo.size() <= 2 * kMaxPathParts;
}

enum class Found { All, File, Missing };

// One walk to the canonical form of a path (links resolved as far as the
// path exists, the missing rest appended), in time linear in its parts:
// every part is looked up from the handle of the folder before it, never by
// walking the whole path again. A walk can be taken further: parts added
// after a run go on from the folder where it stopped.
class Walk {
 public:
  // The walk of `input`, not yet run.
  Result<void> begin(std::string_view input) {
    if (input.empty() || has_nul(input)) return err(kOutsideRoots);
    if (input.size() > kPathMaxBytes) return err(os_error_text(ENAMETOOLONG));
    std::string abs;
    if (input.front() != '/') {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return err(os_error_text(ec));
      abs = cwd.native() + "/";
    }
    abs.append(input);
    if (!push_parts(todo_, abs)) return err(os_error_text(ENAMETOOLONG));
    dir_ = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return err(os_error_text(errno));
    return {};
  }

  // More "/"-separated parts for the next run, walked in their order.
  Result<void> add(std::string_view parts) {
    if (!push_parts(todo_, parts)) return err(os_error_text(ENAMETOOLONG));
    return {};
  }

  // Walks every part added so far.
  Result<void> run() {
    while (!todo_.empty()) {
      std::string part = std::move(todo_.back());
      todo_.pop_back();
      if (part == ".") continue;
      if (part == "..") {
        if (found_ != Found::All) return err(kOutsideRoots);
        if (marks_.empty()) continue;  // ".." of the root is the root
        done_.resize(marks_.back());
        marks_.pop_back();
        dir_ = Fd(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_) return err(os_error_text(errno));
        continue;
      }
      if (found_ == Found::All) {
        // A folder, the common case, is opened at once (never through a
        // link: O_NOFOLLOW with O_DIRECTORY refuses one); anything else is
        // looked at to see what it is.
        Fd next(::openat(dir_.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int open_error = errno;
        struct stat st {};
        if (next) {
          dir_ = std::move(next);
        } else if (::fstatat(dir_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          found_ = Found::Missing;
        } else if (S_ISLNK(st.st_mode)) {
          // Followed even when its target is missing, so that a link can never
          // stand for a place other than the one it leads to.
          if (++links_ > kMaxLinks) return err(os_error_text(ELOOP));
          auto target = read_link_at(dir_.get(), part);
          if (!target) return err(os_error_text(errno));
          if (target->empty()) return err(os_error_text(ENOENT));
          if (!push_parts(todo_, *target)) return err(os_error_text(ENAMETOOLONG));
          if (target->front() == '/') {
            done_.assign(1, '/');
            marks_.clear();
            dir_ = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir_) return err(os_error_text(errno));
          }
          continue;
        } else if (S_ISDIR(st.st_mode)) {
          return err(os_error_text(open_error));  // a folder that could not be opened
        } else {
          found_ = Found::File;  // nothing can lie below a file
        }
      } else {
        found_ = Found::Missing;
      }
      marks_.push_back(done_.size());
      if (done_.size() > 1) done_ += '/';
      done_ += part;
      if (done_.size() > kPathMaxBytes) return err(os_error_text(ENAMETOOLONG));
    }
    return {};
  }

  // Where the walk stands: the canonical form of what it has walked.
  const std::string& done() const { return done_; }
  bool missing() const { return found_ == Found::Missing; }

 private:
  std::vector<std::string> todo_;
  std::string done_ = "/";
  std::vector<size_t> marks_;  // the length of `done_` before each part it holds
  Fd dir_;
  Found found_ = Found::All;
  int links_ = 0;
};

Result<fs::path> canonical_walk(std::string_view input, bool strict) {
  Walk walk;
  if (auto r = walk.begin(input); !r) return r.take_error();
  if (auto r = walk.run(); !r) return r.take_error();
  if (strict && walk.missing()) return err(os_error_text(ENOENT));
  return fs::path(walk.done());
}

// The canonical form of `parent`/`name` when it is a folder that lies
// within `parent` (itself canonical): a link there leading out is no root.
std::optional<fs::path> contained_folder(const fs::path& parent, const char* name) {
  auto c = canonicalize_strict(parent / name);
  if (!c || *c == parent || !lies_within(*c, parent)) return std::nullopt;
  struct stat st {};
  if (::stat(c->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::move(*c);
}

// `inner` (lying within `outer`) relative to `outer`, "/" between parts.
std::string relative_text(const fs::path& inner, const fs::path& outer) {
  const std::string& i = inner.native();
  const std::string& o = outer.native();
  if (i.size() <= o.size()) return "";
  size_t from = o.size();
  while (from < i.size() && i[from] == '/') ++from;
  return i.substr(from);
}

// The innermost of the roots holding the canonical path.
std::optional<fs::path> anchor_of(const fs::path& canonical, const std::vector<fs::path>& roots) {
  std::optional<fs::path> best;
  for (auto& root : roots)
    if (lies_within(canonical, root) && (!best || root.native().size() > best->native().size())) best = root;
  return best;
}

// Fills the way back to `path` from its allowed root; `parent` is the
// canonical form of the folder `path` names its last part in, when known.
Result<GuardedPath> guarded(fs::path path, const fs::path& canonical, const std::string& leaf,
                            const std::vector<fs::path>& roots, std::optional<fs::path> parent = std::nullopt) {
  auto anchor = anchor_of(canonical, roots);
  if (!anchor) return err(kOutsideRoots);
  GuardedPath g;
  g.anchor = *anchor;
  g.target = relative_text(canonical, *anchor);
  g.leaf = leaf;
  if (!leaf.empty() && !parent) {
    if (auto c = canonicalize_lenient(path.parent_path())) parent = std::move(*c);
  }
  if (!leaf.empty() && parent && lies_within(*parent, *anchor)) g.folder = relative_text(*parent, *anchor);
  g.path = std::move(path);
  return g;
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

Result<fs::path> canonicalize_strict(const fs::path& p) { return canonical_walk(p.native(), true); }

Result<fs::path> canonicalize_lenient(const fs::path& p) { return canonical_walk(p.native(), false); }

std::optional<fs::path> dragout_dir() {
  auto tmp = platform::user_temp_dir();
  if (!tmp) return std::nullopt;
  return *tmp / "Kestova_dragout";
}

std::optional<fs::path> checked_backups_dir() {
  auto base = base_dir.get();
  if (!base) return std::nullopt;
  auto b = canonicalize_strict(*base);
  if (!b) return std::nullopt;
  return contained_folder(*b, "backups");
}

namespace {
// The allowed roots as last worked out, and the folders they were worked out
// from, each with its device and inode (or its absence). Working them out
// walks every folder of every root, most of the cost of a small file command
// such as one line appended to the log; they are worked out again when one of
// those folders is made, removed or put in another's place. Written and read
// by allowed_roots, under the mutex.
struct KnownRoots {
  std::mutex mu;
  bool valid = false;
  std::string key;
  std::vector<fs::path> roots;
};

KnownRoots& known_roots() {
  static KnownRoots k;
  return k;
}

void add_to_key(std::string& key, const std::optional<fs::path>& p) {
  if (!p) {
    key += '-';
    key += '\0';
    return;
  }
  key += p->native();
  struct stat st {};
  if (::stat(p->c_str(), &st) == 0)
    key += fill(":{}:{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<unsigned>(st.st_mode));
  key += '\0';
}

std::vector<fs::path> work_out_roots(const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> roots;
  auto add = [&](std::optional<fs::path> c) {
    if (c && std::find(roots.begin(), roots.end(), *c) == roots.end()) roots.push_back(std::move(*c));
  };
  auto canonical = [](const fs::path& p) -> std::optional<fs::path> {
    auto c = canonicalize_strict(p);
    return c ? std::optional<fs::path>(std::move(*c)) : std::nullopt;
  };
  if (data_dir) {
    if (auto d = canonical(*data_dir)) {
      add(d);
      add(contained_folder(*d, "blueprints"));
    }
  }
  add(checked_backups_dir());
  if (auto i = images_dir()) add(canonical(*i));
  if (auto d = dragout_dir()) add(canonical(*d));
  return roots;
}
}  // namespace

std::vector<fs::path> allowed_roots() {
  auto data = known_data_dir();
  std::optional<fs::path> data_dir = data ? std::optional<fs::path>(data->dir) : std::nullopt;
  auto base = base_dir.get();
  auto images = images_dir();
  std::string key;
  add_to_key(key, data_dir);
  add_to_key(key, data_dir ? std::optional<fs::path>(*data_dir / "blueprints") : std::nullopt);
  add_to_key(key, base);
  add_to_key(key, base ? std::optional<fs::path>(*base / "backups") : std::nullopt);
  add_to_key(key, images ? std::optional<fs::path>(*images) : std::nullopt);
  add_to_key(key, dragout_dir());
  {
    std::lock_guard lock(known_roots().mu);
    if (known_roots().valid && known_roots().key == key) return known_roots().roots;
  }
  auto roots = work_out_roots(data_dir);
  std::lock_guard lock(known_roots().mu);
  known_roots().valid = true;
  known_roots().key = std::move(key);
  known_roots().roots = roots;
  return roots;
}

bool is_allowed_root(const fs::path& canonical) { return anchor_of(canonical, allowed_roots()).has_value(); }

Result<GuardedPath> check_path(const std::string& root, const std::string& name) {
  std::string n = vorelin::trim_unicode(name);
  if (n.empty() || has_nul(name) || name.size() > kPathMaxBytes || platform::is_absolute_path_text(n))
    return err(kNameMustBeRelative);
  std::string m = n;
  std::replace(m.begin(), m.end(), '\\', '/');
  if (m.starts_with('/') || m.find(':') != std::string::npos) return err(kNameMustBeRelative);
  auto parts = split_parts(name);
  if (parts.size() > kMaxPathParts) return err(kNameMustBeRelative);
  for (auto& part : split_parts(m))
    if (part == "..") return err(kNameMustBeRelative);

  // One walk gives the root's canonical form, then goes on through the name:
  // the folder of its last part, then the last part itself.
  Walk walk;
  if (!walk.begin(root) || !walk.run() || walk.missing()) return err(kOutsideRoots);
  const fs::path r(walk.done());
  auto roots = allowed_roots();
  if (!anchor_of(r, roots)) return err(kOutsideRoots);
  std::string p = r.native();
  std::string folder;  // the name's parts before its last, "/" between them
  std::string leaf;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (p.back() != '/') p += '/';
    p.append(part);
    if (!leaf.empty()) folder += (folder.empty() ? "" : "/") + leaf;
    leaf = std::string(part);
  }
  if (p.size() > kPathMaxBytes) return err(kOutsideRoots);
  std::optional<fs::path> parent;
  if (!leaf.empty()) {
    if (!walk.add(folder) || !walk.run()) return err(kOutsideRoots);
    parent = fs::path(walk.done());
    if (!walk.add(leaf) || !walk.run()) return err(kOutsideRoots);
  }
  fs::path c(walk.done());
  if (!lies_within(c, r)) return err(kOutsideRoots);
  return guarded(fs::path(std::move(p)), c, leaf, roots, std::move(parent));
}

Result<GuardedPath> check_absolute(const std::string& path) {
  if (!platform::is_absolute_path_text(path) || path.size() > kPathMaxBytes) return err(kOutsideRoots);
  auto c = canonicalize_lenient(path);
  if (!c) return err(kOutsideRoots);
  fs::path p(path);
  std::string leaf = p.filename().native();
  if (leaf == "." || leaf == "..") leaf.clear();
  return guarded(std::move(p), *c, leaf, allowed_roots());
}

int open_guarded(const GuardedPath& g, int flags, mode_t mode) {
  Fd anchor = open_dir(g.anchor);
  if (!anchor) return -1;
  return open_beneath(anchor.get(), g.target, flags, mode);
}

int open_guarded_folder(const GuardedPath& g, bool create) {
  if (!g.folder) {
    errno = EXDEV;
    return -1;
  }
  Fd anchor = open_dir(g.anchor);
  if (!anchor) return -1;
  if (create) return make_dirs_beneath(anchor.get(), *g.folder);
  return open_beneath(anchor.get(), *g.folder, O_RDONLY | O_DIRECTORY);
}

Result<fs::path> guard_path(const std::string& root, const std::string& name) {
  auto g = check_path(root, name);
  if (!g) return g.take_error();
  return std::move(g->path);
}

Result<fs::path> guard_absolute(const std::string& path) {
  auto g = check_absolute(path);
  if (!g) return g.take_error();
  return std::move(g->path);
}

Result<fs::path> join_relative(const fs::path& base, std::string_view rel) {
  auto fail = [&] { return err(fill("非法相对路径: {}", rel)); };
  if (has_nul(rel)) return fail();
  std::string out = base.native();
  for (auto part : split_parts(rel)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string_view::npos) return fail();
    if (out.empty() || out.back() != '/') out += '/';
    out.append(part);
  }
  fs::path joined(std::move(out));
  if (!lies_within(joined, base)) return fail();
  return joined;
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
