// Blueprint packages (".zqbp"): a ZIP archive holding "blueprint.json", the
// thumbnail "thumbnail.webp" and the images the nodes name.
//
// Writing is deterministic: deflate at the default level, every entry dated
// 1980-01-01 00:00 with mode 0644, no folder entries, the document first,
// then the thumbnail, then the images in the order the nodes name them, so
// one blueprint always packs to the same bytes.
//
// Reading takes entries by index and holds what it wants in memory before
// anything is written; a repeated name counts once, the later entry winning.
// Every size limit is judged on the bytes as they inflate (at most the limit
// plus one byte is read), never on the sizes the archive declares.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace blueprint {

namespace fs = std::filesystem;
using vorelin::Json;

inline constexpr uint64_t kMiB = 1024 * 1024;

struct PackageLimits {
  uint64_t max_entries = 10000;
  uint64_t max_document = 64 * kMiB;  // "blueprint.json", inflated
  uint64_t max_image = 64 * kMiB;     // each image and the thumbnail, inflated
  uint64_t max_total = 512 * kMiB;    // everything read, inflated
};

// "64 MiB", or "100 字节" for a size that is no whole number of MiB.
std::string size_limit_text(uint64_t bytes);

inline constexpr const char* kDocumentEntry = "blueprint.json";
inline constexpr const char* kThumbnailEntry = "thumbnail.webp";

// The relative image paths the document's nodes name in `imagePath` and
// `imageOriginalPath`: "\" read as "/", only those beginning "images/" with
// at least one more character, each once, in order of first appearance.
std::vector<std::string> collect_images(const Json& doc);

// Whether an entry name ("/" separators) is an image the import places:
// "images/<name>" or "images/original/<name>", the name with an image
// extension and no control character. Other "images/..." entries are
// ignored, so no script or folder tree reaches the images folder.
bool is_placeable_image(std::string_view name);

// Whether `graph.nodes` of a document is an array.
bool has_node_array(const Json& doc);

struct PackOutcome {
  std::string bytes;  // the archive
  uint64_t images_copied = 0;
  std::vector<std::string> images_missing;
};

// The package of the blueprint `id` (already checked) of the library folder.
// Refuses what the import would refuse (the limits, a document without
// `graph.nodes`).
vorelin::Result<PackOutcome> build_package(const fs::path& library, const std::string& id,
                                           const PackageLimits& limits = {});

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// An archive from a file ("打开蓝图包失败: {}" when it cannot be opened,
// "蓝图包损坏: {}" when it is no ZIP) or from bytes in memory (which must
// outlive the handle).
vorelin::Result<ZipHandle> open_package_file(const fs::path& path);
vorelin::Result<ZipHandle> open_package_bytes(std::string_view bytes);

// What the import takes from a package.
struct PackageContents {
  std::optional<std::string> document;
  std::optional<std::string> thumbnail;
  std::vector<std::pair<std::string, std::string>> images;  // entry name, bytes; in archive order
};

vorelin::Result<PackageContents> read_package(zip_t* z, const PackageLimits& limits = {});

// Stores the package's blueprint as `id` in the library folder (created by
// the caller), places its images into the images folder and answers the
// unpack reply (without `cloudId`). A non-empty `cloud_id` enters the meta.
vorelin::Result<Json> import_package(const PackageContents& contents, const fs::path& library, const std::string& id,
                                     const std::optional<std::string>& cloud_id);

}  // namespace blueprint
