/*
 * Brings a component package from its first byte to a verified zip in the component's folder.
 * Begin creates the part file and records the size it may reach, chunks are appended, and the
 * finish step hashes the file and renames it to the staged package that unpacking reads. Two slots
 * carry state between calls: the caps, keyed by part path, and the hash of the last staged
 * package. Installing a picked file copies it to the part file and joins the same path at the
 * finish step.
 */
#include "component/component_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/base64.h"
#include "common/text.h"
#include "component/component_store.h"
#include "component/component_unpack.h"
#include "component/verify.h"
#include "host/dialogs.h"
#include "platform/platform.h"
#include "search/mcp_client.h"
#include "store/file_commands.h"

namespace component {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;

namespace {

// On an error file_size answers the largest uintmax_t value, which would pass for a huge resume
// offset, so a failure counts as 0.
uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The part file's path after the tier and the id are checked, in that order.
vorelin::Result<fs::path> part_path_checked(const std::string& id, const std::optional<std::string>& tier_arg) {
  auto tier = validate_tier(tier_arg);
  if (!tier) return tier.take_error();
  return component_part_path(id, *tier);
}

// A file as it is now: replaced or rewritten, it is another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// One package is remembered at a time. After search.zip and then translate-base.zip are finished,
// activating "search" finds no match here and hashes its zip from the disk.
struct KnownHash {
  fs::path path;
  FileIdentity identity;
  std::string sha256;
};
// The hash of the last package the finish step staged. Written by the finish
// step, read by activation (both on task threads).
vorelin::Slot<KnownHash> last_staged_hash;

// The package size each part file may reach, by the part file's path: set or
// dropped by zq_component_begin, read by zq_component_write_chunk, dropped by
// the finish step (all on task threads, one download per part file).
vorelin::Slot<std::map<std::string, uint64_t>> part_caps;

std::optional<uint64_t> cap_of(const fs::path& part) {
  return part_caps.with([&](std::optional<std::map<std::string, uint64_t>>& caps) -> std::optional<uint64_t> {
    if (!caps) return std::nullopt;
    auto it = caps->find(part.string());
    if (it == caps->end()) return std::nullopt;
    return it->second;
  });
}

// Passing nothing erases the entry, so a download begun without a size does not inherit the cap of
// an earlier one on the same path.
void set_cap(const fs::path& part, std::optional<uint64_t> size) {
  part_caps.with([&](std::optional<std::map<std::string, uint64_t>>& caps) {
    if (!caps) caps.emplace();
    if (size)
      (*caps)[part.string()] = *size;
    else
      caps->erase(part.string());
  });
}

constexpr const char* kPastDeclaredSize = "下载内容超出声明大小";

bool ends_with_zip(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() != 4) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zip";
}

}  // namespace

vorelin::Result<uint64_t> zq_component_begin(const std::string& id, const std::optional<std::string>& tier,
                                             const std::optional<uint64_t>& size) {
  auto part = part_path_checked(id, tier);
  if (!part) return part.take_error();
  // An existing part file is the download so far: never truncated here.
  int fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(fill("创建下载文件失败: {}", os_error_text(errno)));
  ::close(fd);
  // A size of 0 is treated as unknown. Kept as a cap it would refuse every chunk that holds a
  // byte.
  set_cap(*part, size && *size > 0 ? size : std::nullopt);
  return size_or_zero(*part);
}

uint64_t zq_component_part_size(const std::string& id, const std::optional<std::string>& tier) {
  auto part = part_path_checked(id, tier);
  return part ? size_or_zero(*part) : 0;
}

// Chunks carry no offset, so the caller has to send them in order, starting at the size that begin
// or the last chunk answered.
vorelin::Result<uint64_t> zq_component_write_chunk(const std::string& id, const vorelin::Json& data,
                                                   const std::optional<std::string>& tier) {
  auto part = part_path_checked(id, tier);
  if (!part) return part.take_error();
  // `bytes` is only a view, into `data` or into `decoded`. `decoded` is declared out here so that
  // it outlives the branch and the view stays valid during the write.
  std::string decoded;
  std::string_view bytes;
  if (data.is_binary()) {
    const auto& raw = data.get_binary();
    bytes = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
  } else {
    if (!data.is_string()) return err(fill("base64 解码失败: {}", "not text"));
    auto text = vorelin::base64_decode(data.get_ref<const std::string&>());
    if (!text) return err(fill("base64 解码失败: {}", text.error()));
    decoded = std::move(*text);
    bytes = decoded;
  }
  // Opened before the cap is judged, so that the size comes from the same open file the bytes go
  // to.
  int fd = ::open(part->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(fill("打开下载文件失败: {}", os_error_text(errno)));
  if (auto cap = cap_of(*part)) {
    struct stat st;
    // The file's size is compared first so that the subtraction cannot wrap below zero. With a cap
    // of 100 and 90 bytes on the disk, 10 more pass and 11 are refused. If fstat fails, the size
    // is unknown and the chunk is refused as well.
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > *cap ||
        bytes.size() > *cap - static_cast<uint64_t>(st.st_size)) {
      ::close(fd);
      return err(kPastDeclaredSize);
    }
  }
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from `off`. When it fails midway,
  // the bytes already taken stay in the part file and count in its size.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(fill("写入下载文件失败: {}", os_error_text(e)));
    }
    off += static_cast<size_t>(n);
  }
  // An interrupted download loses at most the chunk being written.
  (void)::fsync(fd);
  ::close(fd);
  return size_or_zero(*part);
}

vorelin::Result<void> zq_component_remove_part(const std::string& id, const std::optional<std::string>& tier) {
  auto part = part_path_checked(id, tier);
  if (!part) return part.take_error();
  // A missing part file is success, and a link or folder under that name is left alone.
  if (is_regular_file_nofollow(*part) && ::unlink(part->c_str()) != 0)
    return err(fill("删除下载文件失败: {}", os_error_text(errno)));
  return {};
}

// `tier` goes into the file names as given, so callers pass one that validate_tier accepted, or
// none. `refuse` deletes the part file; a failed hash read or rename keeps it for another try.
vorelin::Result<uint64_t> finish_component_download(const std::string& id, const std::string& expect_sha256,
                                                    const std::optional<std::string>& tier) {
  auto part = component_part_path(id, tier);
  if (!part) return part.take_error();
  auto staged = component_staged_zip_path(id, tier);
  if (!staged) return staged.take_error();
  if (!is_regular_file_nofollow(*part)) return err("没有可安装的下载文件");
  set_cap(*part, std::nullopt);
  auto refuse = [&](const char* why) {
    std::error_code ec;
    fs::remove(*part, ec);
    return vorelin::Result<uint64_t>(err(why));
  };
  std::string expected = vorelin::trim_unicode(expect_sha256);
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A package is installed only when it matches the index: an empty hash is
  // no exception.
  if (expected.empty()) return refuse("组件索引缺少校验值，无法校验，未安装");
  auto actual = file_sha256_hex(*part);
  if (!actual) return actual.take_error();
  if (expected != *actual) return refuse("校验失败，请重新下载");
  std::error_code ec;
  // The result is ignored: an old package that cannot be deleted is no failure yet, and the rename
  // below decides.
  fs::remove(*staged, ec);
  ec.clear();
  fs::rename(*part, *staged, ec);
  if (ec) return err(fill("保存组件包失败: {}", os_error_text(ec)));
  if (auto id_now = identity_of(*staged)) last_staged_hash.set({*staged, *id_now, *actual});
  return size_or_zero(*staged);
}

std::string staged_package_sha256(const fs::path& staged) {
  auto known = last_staged_hash.get();
  auto now = identity_of(staged);
  if (!now) return "";
  if (known && known->path == staged && known->identity == *now) return known->sha256;
  auto h = file_sha256_hex(staged);
  return h ? *h : "";
}

vorelin::Result<uint64_t> zq_component_finish(const std::string& id, const std::string& expect_sha256,
                                              const std::optional<std::string>& tier_arg) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto tier = validate_tier(tier_arg);
  if (!tier) return tier.take_error();
  return finish_component_download(id, expect_sha256, *tier);
}

std::optional<std::string> zq_component_pick_zip() {
  host::FileDialogOptions opts;
  opts.kind = host::FileDialogKind::OpenFile;
  opts.filters = {{"组件包", {"*.[zZ][iI][pP]"}}};
  auto chosen = host::show_file_dialog(opts);
  if (!chosen) return std::nullopt;
  last_picked_zip.set(*chosen);
  return vorelin::path_text(*chosen);
}

vorelin::Result<void> zq_component_install_file(const std::string& id, const std::string& version,
                                                const std::string& zip_path, const std::string& sha256) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto valid = validate_component_version(version);
  if (!valid) return valid.take_error();
  // No component file may be held open by the server while it is replaced.
  search::stop_search_server();

  std::string path = vorelin::trim_unicode(zip_path);
  std::error_code ec;
  // C file functions stop at a NUL, so a path with one inside could be checked as one file and
  // opened as another.
  if (!platform::is_absolute_path_text(path) || path.find('\0') != std::string::npos ||
      !fs::is_regular_file(fs::status(path, ec)))
    return err("组件包路径无效");
  if (!ends_with_zip(path)) return err("请选择 .zip 组件包");
  // Only the file the program's own dialog answered: both sides canonical,
  // compared part by part and case-sensitively.
  auto picked = last_picked_zip.get();
  if (!picked || store::normalize_path_for_compare(path) != store::normalize_path_for_compare(*picked))
    return err("请先通过「从文件安装」选择组件包");

  auto part = component_part_path(id, std::nullopt);
  if (!part) return part.take_error();
  // A picked package uses the same download.part as a download without a tier, so a partial
  // download of this component is discarded here.
  fs::remove(*part, ec);
  ec.clear();
  fs::copy_file(path, *part, fs::copy_options::overwrite_existing, ec);
  if (ec) return err(fill("复制组件包失败: {}", os_error_text(ec)));
  // The finish step renames or deletes the copy, so the user's own file stays where it is.
  if (auto done = finish_component_download(id, sha256, std::nullopt); !done) return done.take_error();
  // Unpacking comes first: component_activate refuses a version without a folder, and it deletes
  // the staged zip when done.
  if (auto r = component_unpack(id, *valid, std::nullopt); !r) return r;
  return component_activate(id, *valid);
}

}  // namespace component
