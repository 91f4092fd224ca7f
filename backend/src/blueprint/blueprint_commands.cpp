/*
 * Carries out the page's commands for packing a library blueprint and for importing a package.
 * Packing checks the id, builds the whole package in memory and then either writes it to a chosen
 * path or answers it as Base64. Importing opens the archive, reads it whole within the limits and
 * only then lets the import write into the library. The two imports differ in the id: the file
 * import is given one, while the bytes import draws its own and looks for one that is free.
 */
#include "blueprint/blueprint_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base64.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "store/export_dirs.h"
#include "store/file_commands.h"

namespace blueprint {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

// The longest Base64 text of a package: that of the inflated total limit.
uint64_t max_base64_length(const PackageLimits& limits) { return (limits.max_total + 2) / 3 * 4; }

// Only the imports use this; packing takes library_dir() as it is and creates nothing. A folder
// that is already there is no error.
Result<fs::path> created_library_dir() {
  auto dir = library_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(fill("创建蓝图目录失败: {}", os_error_text(ec)));
  return *dir;
}

// Writes the package beside the target under a temporary name, flushed, and
// renames it over the target; the temporary file never outlives a failure.
Result<void> write_package_file(const fs::path& target, const std::string& bytes) {
  std::string name = target.has_filename() ? path_text(target.filename()) : "blueprint.zqbp";
  // The temporary file sits in the target's own folder, because a rename cannot cross file
  // systems.
  fs::path tmp = target.parent_path() /
                 fill(".tmp-{}-{}-{}", name, static_cast<long>(::getpid()), vorelin::unix_now_ms());
  // O_EXCL makes the open fail if the name is already taken, so another file is never overwritten
  // or written through a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(fill("创建临时文件失败: {}", os_error_text(errno)));
  size_t at = 0;
  int e = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where the last one ended.
  // A call interrupted by a signal before it wrote anything is repeated.
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    at += static_cast<size_t>(n);
  }
  // The contents are flushed before the rename, so that the target's name does not come to stand
  // for data still unwritten. The descriptor is closed in either case, and the first error is the
  // one reported.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return err(fill("打包失败: {}", os_error_text(e)));
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // errno is kept before unlink, which may change it.
    int re = errno;
    ::unlink(tmp.c_str());
    return err(fill("替换 {} 失败: {}", path_text(target), os_error_text(re)));
  }
  return {};
}

// The package is read and checked against the limits in full before the import writes its first
// file.
Result<Json> unpack(zip_t* z, const fs::path& library, const std::string& id, const std::optional<std::string>& cloud_id,
                    const PackageLimits& limits) {
  auto contents = read_package(z, limits);
  if (!contents) return contents.take_error();
  return import_package(*contents, library, id, cloud_id);
}

}  // namespace

Result<fs::path> library_dir() {
  auto data = store::resolve_data_dir(true);
  if (!data) return data.take_error();
  return data->dir / "blueprints";
}

Result<Json> zq_blueprint_pack(const std::string& id, const std::string& output_path) {
  auto checked = check_blueprint_id(id);
  if (!checked) return checked.take_error();
  // A NUL would end the path early at the system call, so the file opened would not be the one
  // checked.
  if (!platform::is_absolute_path_text(output_path) || output_path.find('\0') != std::string::npos)
    return err("导出路径必须为绝对路径");
  fs::path target(output_path);
  if (!store::is_last_save_path(target) && !store::is_in_export_dir(target))
    return err("导出路径必须来自本次「另存为」对话框");
  // A path ending in a slash has no file name and is refused here.
  if (!target.has_filename() || !target.has_parent_path()) return err("导出路径必须为绝对路径");
  std::error_code ec;
  // With the error code passed, a failed lookup counts as no folder instead of throwing.
  if (!fs::is_directory(target.parent_path(), ec))
    return err(fill("导出目录不存在: {}", path_text(target.parent_path())));
  auto library = library_dir();
  if (!library) return library.take_error();
  auto pack = build_package(*library, *checked);
  if (!pack) return pack.take_error();
  if (auto w = write_package_file(target, pack->bytes); !w) return w.take_error();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = output_path;
  reply["imagesCopied"] = pack->images_copied;
  reply["imagesMissing"] = pack->images_missing;
  return reply;
}

// Builds the same package as the file command, but with no path to check and nothing written to
// disk.
Result<std::string> zq_blueprint_pack_bytes(const std::string& id) {
  auto checked = check_blueprint_id(id);
  if (!checked) return checked.take_error();
  auto library = library_dir();
  if (!library) return library.take_error();
  auto pack = build_package(*library, *checked);
  if (!pack) return pack.take_error();
  return vorelin::base64_encode(pack->bytes);
}

Result<Json> zq_blueprint_unpack(const std::string& zip_path, const std::string& new_id) {
  std::error_code ec;
  fs::path path(zip_path);
  // A directory gets the same answer as a missing file.
  if (zip_path.empty() || !fs::exists(path, ec) || fs::is_directory(path, ec))
    return err(fill("蓝图包不存在: {}", zip_path));
  // The id becomes part of file names in the library, so it is checked before anything is created.
  auto id = check_blueprint_id(new_id);
  if (!id) return id.take_error();
  auto library = created_library_dir();
  if (!library) return library.take_error();
  auto zip = open_package_file(path);
  if (!zip) return zip.take_error();
  return unpack(zip->get(), *library, *id, std::nullopt, PackageLimits{});
}

Result<Json> unpack_bytes_with(const std::string& data, const std::optional<std::string>& cloud_id, const IdSource& ids,
                               const PackageLimits& limits) {
  // The length is checked before decoding, so oversized text costs no further memory. A limit of
  // 10 bytes allows (10 + 2) / 3 * 4 = 16 characters.
  if (data.size() > max_base64_length(limits))
    return err(fill("蓝图包损坏: 数据超过 {} 解压上限的 Base64 长度", size_limit_text(limits.max_total)));
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  // The archive reads from these bytes in place, so `bytes` must outlive `zip`; being declared
  // earlier, it is destroyed later.
  auto zip = open_package_bytes(*bytes);
  if (!zip) return zip.take_error();
  auto library = created_library_dir();
  if (!library) return library.take_error();
  std::optional<std::string> id;
  // Each of at most 20 attempts takes a new time and a new seed. symlink_status does not follow
  // links, so a link that leads nowhere still counts as a taken name.
  for (int attempt = 0; attempt < 20 && !id; ++attempt) {
    std::string candidate = fill("bp_{}_{}", ids.now_ms(), id_suffix(ids.seed()));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*library / (candidate + ".json"), ec))) id = std::move(candidate);
  }
  if (!id) return err("生成蓝图 id 失败：重名次数过多");
  // An empty cloud id is treated like none, and the reply then carries null.
  std::optional<std::string> cloud = cloud_id && !cloud_id->empty() ? cloud_id : std::nullopt;
  auto reply = unpack(zip->get(), *library, *id, cloud, limits);
  if (!reply) return reply.take_error();
  (*reply)["cloudId"] = cloud ? Json(*cloud) : Json(nullptr);
  return reply;
}

Result<Json> zq_blueprint_unpack_bytes(const std::string& data, const std::optional<std::string>& cloud_id) {
  return unpack_bytes_with(data, cloud_id, system_id_source(), PackageLimits{});
}

}  // namespace blueprint
