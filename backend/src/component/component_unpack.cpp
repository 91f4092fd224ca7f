#include "component/component_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/json.h"
#include "common/text.h"
#include "common/zip_read.h"
#include "component/component_download.h"
#include "component/component_store.h"
#include "search/mcp_client.h"
#include "store/atomic_write.h"
#include "store/path_guard.h"
#include "translate/service.h"

namespace component {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;

namespace {

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

enum class EntryKind { File, Folder, Link };

// One entry that will be written.
struct PlannedEntry {
  zip_uint64_t index;
  std::string name;  // as in the archive, "\" read as "/"
  fs::path target;
  EntryKind kind;
  uint64_t declared;
  std::optional<mode_t> mode;  // the Unix permission bits, when the archive has them
};

// A link's target is a short relative path; anything longer is no link we make.
constexpr uint64_t kMaxLinkTarget = 1024;

vorelin::Result<Zip> open_zip(const fs::path& zip) {
  auto z = vorelin::open_zip_for_reading(zip, "打开组件包失败", "组件包损坏");
  if (!z) return z.take_error();
  return Zip(*z);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reads the central directory into the list of what will be written, judging
// every limit and name before a single byte lands on the disk.
vorelin::Result<std::vector<PlannedEntry>> plan_extraction(zip_t* z, const fs::path& dest, const UnpackLimits& limits) {
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return err(fill("组件包损坏: {}", zip_strerror(z)));
  if (static_cast<uint64_t>(count) > limits.max_entries) return err("组件包条目过多，已中止");
  std::vector<PlannedEntry> plan;
  std::vector<uint64_t> sizes;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return err(fill("读取组件包条目失败: {}", zip_strerror(z)));
    std::string name = st.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.starts_with("__MACOSX/")) continue;

    std::optional<mode_t> mode;
    bool link = false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      auto m = static_cast<mode_t>(attributes >> 16);
      link = S_ISLNK(m);
      if (!link && (m & 07777)) mode = m & 07777;
    }
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // A link whose target could not be one we make is refused here, unread.
    if (link && (declared == 0 || declared > kMaxLinkTarget || name.ends_with('/'))) continue;
    sizes.push_back(declared);
    if (auto r = check_declared_sizes(sizes, limits); !r) return r.take_error();

    auto target = store::join_relative(dest, name);
    if (!target) return target.take_error();
    EntryKind kind = link ? EntryKind::Link : name.ends_with('/') ? EntryKind::Folder : EntryKind::File;
    plan.push_back({i, name, *target, kind, declared, mode});
  }
  return plan;
}

vorelin::Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建目录失败: {}", os_error_text(ec)));
  return {};
}

vorelin::Result<void> write_entry(zip_t* z, const PlannedEntry& e) {
  if (auto r = make_dirs(e.target.parent_path()); !r) return r;
  int fd = ::open(e.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err(fill("写入 {} 失败: {}", e.name, os_error_text(errno)));
  auto fail = [&](std::string text) {
    ::close(fd);
    return vorelin::Result<void>(err(std::move(text)));
  };
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z, e.index, 0));
  if (!in) return fail(fill("解压 {} 失败: {}", e.name, zip_strerror(z)));
  static thread_local std::vector<char> block(64 * 1024);
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), block.data(), block.size());
    if (n < 0) return fail(fill("解压 {} 失败: {}", e.name, zip_file_strerror(in.get())));
    if (n == 0) break;
    // The limits were judged on the declared size: an entry that inflates
    // past it is not what the archive says it is.
    written += static_cast<uint64_t>(n);
    if (written > e.declared) return fail(fill("组件包损坏: {} 解压后超过声明的大小", e.name));
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, block.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fill("写入 {} 失败: {}", e.name, os_error_text(errno)));
      }
      off += w;
    }
  }
  // The interpreter keeps its execute bit; setuid, setgid and sticky never arrive.
  if (e.mode) (void)::fchmod(fd, *e.mode & 0755);
  if (::close(fd) != 0) return err(fill("写入 {} 失败: {}", e.name, os_error_text(errno)));
  return {};
}

void remove_quietly(const fs::path& p) { (void)remove_dir_with_retries(p); }

// A link entry's data: the path it points to.
vorelin::Result<std::string> read_link_target(zip_t* z, const PlannedEntry& e) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z, e.index, 0));
  if (!in) return err(fill("解压 {} 失败: {}", e.name, zip_strerror(z)));
  std::string text(kMaxLinkTarget + 1, '\0');
  zip_int64_t n = zip_fread(in.get(), text.data(), text.size());
  if (n < 0) return err(fill("解压 {} 失败: {}", e.name, zip_file_strerror(in.get())));
  text.resize(static_cast<size_t>(n));
  return text;
}

// Whether a link at `name` (relative to the destination) pointing at
// `target` stays inside the destination, judged on the names alone: a
// relative target whose ".." steps never climb above the destination.
bool link_target_stays_inside(const std::string& name, const std::string& target) {
  if (target.empty() || target.size() > kMaxLinkTarget || target.find('\0') != std::string::npos ||
      target.find('\\') != std::string::npos || target.front() == '/' || !vorelin::is_valid_utf8(target))
    return false;
  fs::path where = (fs::path(name).parent_path() / target).lexically_normal();
  return where.empty() || (where.is_relative() && *where.begin() != "..");
}

// Makes the package's links once every file and folder is in place, so that
// nothing of the package is written through one. A link is made only when it
// points inside `dest`; once all are made, each is resolved for real (through
// the links it passes) and one that leads out is taken away again, until none
// does. Every other link is left out.
void make_links(zip_t* z, const std::vector<PlannedEntry>& links, const fs::path& dest) {
  auto root = store::canonicalize_strict(dest);
  if (!root) return;
  std::vector<fs::path> made;
  for (auto& e : links) {
    auto target = read_link_target(z, e);
    std::string rel = fs::path(e.target).lexically_relative(dest).generic_string();
    if (!target || !link_target_stays_inside(rel, *target)) continue;
    // its folder must be the folder its name says, reached through no link
    fs::path expected = *root;
    if (auto parent = fs::path(rel).parent_path(); !parent.empty()) expected /= parent;
    auto folder = store::canonicalize_lenient(e.target.parent_path());
    if (!folder || *folder != expected) continue;
    std::error_code ec;
    fs::create_directories(e.target.parent_path(), ec);
    if (ec || ::symlink(target->c_str(), e.target.c_str()) != 0) continue;
    made.push_back(e.target);
  }
  for (bool removed = true; removed;) {
    removed = false;
    for (auto& link : made) {
      if (link.empty()) continue;
      auto to = store::canonicalize_lenient(link);
      if (to && store::lies_within(*to, *root)) continue;
      ::unlink(link.c_str());
      link.clear();
      removed = true;
    }
  }
}

}  // namespace

vorelin::Result<void> swap_folder_into_place(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  fs::path aside;
  if (fs::exists(fs::symlink_status(target, ec))) {
    aside = target.parent_path() / fill(".replaced-{}-{}", target.filename().string(), vorelin::unix_now_ms());
    fs::rename(target, aside, ec);
    if (ec) return err(os_error_text(ec));
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code back;
    if (!aside.empty()) fs::rename(aside, target, back);
    return err(os_error_text(ec));
  }
  if (!aside.empty()) remove_quietly(aside);
  return {};
}

vorelin::Result<void> check_declared_sizes(const std::vector<uint64_t>& sizes, const UnpackLimits& limits) {
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    if (size > limits.max_entry_bytes) return err("组件包内有超大文件，已中止");
    total = saturating_add(total, size);
    if (total > limits.max_total_bytes) return err("组件包解压后过大，已中止");
  }
  return {};
}

vorelin::Result<void> extract_component_zip(const fs::path& zip, const fs::path& dest, const UnpackLimits& limits) {
  auto z = open_zip(zip);
  if (!z) return z.take_error();
  {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return err(fill("创建组件目录失败: {}", os_error_text(ec)));
  }
  auto plan = plan_extraction(z->get(), dest, limits);
  if (!plan) return plan.take_error();
  std::vector<PlannedEntry> links;
  for (auto& e : *plan) {
    if (e.kind == EntryKind::Link) {
      links.push_back(e);
      continue;
    }
    auto r = e.kind == EntryKind::Folder ? make_dirs(e.target) : write_entry(z->get(), e);
    if (!r) return r;
  }
  make_links(z->get(), links, dest);
  return {};
}

namespace {

vorelin::Result<void> unpack_version(const std::string& id, const std::string& version, const fs::path& staged) {
  auto dir = component_version_dir(id, version);
  if (!dir) return dir.take_error();
  // The package goes into a fresh folder beside the version folder; the
  // version in use stays whole until the new one is complete. Such folders
  // left by an earlier unpack that never ended go first.
  std::error_code ec;
  for (fs::directory_iterator it(dir->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".unpack-" + version + "-") || name.starts_with(".replaced-" + version + "-"))
      remove_quietly(it->path());
  }
  fs::path fresh = dir->parent_path() / fill(".unpack-{}-{}", version, vorelin::unix_now_ms());
  if (auto r = extract_component_zip(staged, fresh); !r) {
    remove_quietly(fresh);
    return r;
  }
  if (fs::exists(fs::symlink_status(*dir, ec))) search::stop_search_server();
  if (auto r = swap_folder_into_place(fresh, *dir); !r) {
    remove_quietly(fresh);
    return err(fill("替换组件目录失败: {}", r.error()));
  }
  return {};
}

vorelin::Result<void> unpack_tier(const std::string& version, const std::string& tier, const fs::path& staged) {
  translate::stop_translate_service();
  auto dir = component_version_dir("translate", version);
  if (!dir) return dir.take_error();
  fs::path scratch = *dir / ".unpack-tmp";
  remove_quietly(scratch);
  fs::path staging = scratch / fill("{}-{}", tier, vorelin::unix_now_ms());
  std::error_code ec;
  // What is left of the staging folder goes; ".unpack-tmp" too once empty.
  auto drop_staging = [&] {
    remove_quietly(staging);
    fs::remove(scratch, ec);
  };
  if (auto r = extract_component_zip(staged, staging); !r) {
    drop_staging();
    return r;
  }

  // The tier's files may lie under tiers/<tier>/, under <tier>/ or at the root.
  fs::path root = staging;
  if (is_directory_nofollow(staging / "tiers" / tier)) {
    root = staging / "tiers" / tier;
  } else if (is_directory_nofollow(staging / tier)) {
    root = staging / tier;
    if (is_regular_file_nofollow(staging / "manifest.json"))
      fs::copy_file(staging / "manifest.json", root / "manifest.json", fs::copy_options::overwrite_existing, ec);
  }

  // A package without its manifest never replaces the tier in place.
  if (!is_regular_file_nofollow(root / "manifest.json")) {
    drop_staging();
    return err("组件包内容不完整（缺少 manifest.json），请重新下载");
  }
  fs::path tiers = *dir / "tiers";
  fs::create_directories(tiers, ec);
  if (ec) {
    auto text = os_error_text(ec);
    drop_staging();
    return err(fill("创建档位目录失败: {}", text));
  }
  if (auto r = swap_folder_into_place(root, tiers / tier); !r) {
    drop_staging();
    return err(fill("保存档位目录失败: {}", r.error()));
  }
  drop_staging();
  fs::remove(staged, ec);
  return {};
}

}  // namespace

vorelin::Result<void> component_unpack(const std::string& id, const std::string& version_arg,
                                       const std::optional<std::string>& tier_arg) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto version = validate_component_version(version_arg);
  if (!version) return version.take_error();
  auto tier = validate_tier(tier_arg);
  if (!tier) return tier.take_error();
  auto staged = component_staged_zip_path(id, *tier);
  if (!staged) return staged.take_error();
  if (!is_regular_file_nofollow(*staged)) return err("组件包不存在，请重新下载");
  return *tier ? unpack_tier(*version, **tier, *staged) : unpack_version(id, *version, *staged);
}

void prune_component_versions(const fs::path& component_folder, const std::string& active) {
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> others;
  std::error_code ec;
  fs::directory_iterator it(component_folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = it->path().filename().string();
    if (!vorelin::is_valid_utf8(name) || name == active) continue;
    auto valid = validate_component_version(name);
    if (!valid || *valid != name) continue;
    auto time = it->last_write_time(sec);
    others.push_back({it->path(), sec ? fs::file_time_type::min() : time});
  }
  std::sort(others.begin(), others.end(), [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  for (size_t i = 1; i < others.size(); ++i) fs::remove_all(others[i].path, ec);
}

vorelin::Result<void> component_activate(const std::string& id, const std::string& version_arg) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto version = validate_component_version(version_arg);
  if (!version) return version.take_error();
  if (id == "runtime" || id == "translate") translate::stop_translate_service();
  auto comp = component_dir(id);
  if (!comp) return comp.take_error();
  if (!is_directory_nofollow(*comp / *version)) return err("组件尚未解压完成");

  fs::path staged = *comp / (id + ".zip");
  vorelin::Json pointer{
      {"version", *version}, {"sha256", staged_package_sha256(staged)}, {"installedAt", vorelin::unix_now_ms()}};
  std::string text;
  try {
    text = pointer.dump();
  } catch (const std::exception& e) {
    return err(fill("序列化组件信息失败: {}", e.what()));
  }
  // The old pointer stays until the new one replaces it whole.
  if (auto w = store::write_file_atomic(*comp / "current.json", text); !w)
    return err(fill("保存组件信息失败: {}", w.error()));
  prune_component_versions(*comp, *version);
  std::error_code ec;
  fs::remove(staged, ec);
  return {};
}

vorelin::Result<void> zq_component_unpack(const std::string& id, const std::string& version,
                                          const std::optional<std::string>& tier) {
  return component_unpack(id, version, tier);
}

vorelin::Result<void> zq_component_activate(const std::string& id, const std::string& version) {
  return component_activate(id, version);
}

vorelin::Result<void> zq_component_remove(const std::string& id, const std::optional<std::string>& tier_arg) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto tier = validate_tier(tier_arg);
  if (!tier) return tier.take_error();
  if (*tier) {
    translate::stop_translate_service();
    std::error_code ec;
    for (auto path : {component_part_path(id, *tier), component_staged_zip_path(id, *tier)})
      if (path && is_regular_file_nofollow(*path)) fs::remove(*path, ec);
    auto version = component_current_version(id);
    if (!version) return {};
    auto dir = component_tier_dir(id, *version, **tier);
    if (!dir) return dir.take_error();
    if (auto r = remove_dir_with_retries(*dir); !r) return err(fill("删除档位失败: {}", r.error()));
    return {};
  }
  search::stop_search_server();
  // The translation service runs from "translate", on the Python of
  // "runtime" or "search".
  if (id != "ocr") translate::stop_translate_service();
  auto comp = component_dir(id);
  if (!comp) return comp.take_error();
  if (auto r = remove_dir_with_retries(*comp); !r) return err(fill("删除组件失败: {}", r.error()));
  return {};
}

}  // namespace component
