// The package commands: a library blueprint to a package file or to Base64,
// and a package file or Base64 into the library. They read and write the
// library's data files and thumbnails and the images folder, never the
// library index (the page adds the entry after an import).
#pragma once

#include <optional>
#include <string>

#include "blueprint/blueprint_ids.h"
#include "blueprint/package.h"
#include "common/json.h"
#include "common/result.h"

namespace blueprint {

// `outputPath` must be the path the save dialog answered last, or lie in an
// export folder the user chose in the folder dialog (as for zq_export_file).
vorelin::Result<Json> zq_blueprint_pack(const std::string& id, const std::string& output_path);
vorelin::Result<std::string> zq_blueprint_pack_bytes(const std::string& id);
vorelin::Result<Json> zq_blueprint_unpack(const std::string& zip_path, const std::string& new_id);
vorelin::Result<Json> zq_blueprint_unpack_bytes(const std::string& data, const std::optional<std::string>& cloud_id);

// The bytes import with its ids and limits given (tests).
vorelin::Result<Json> unpack_bytes_with(const std::string& data, const std::optional<std::string>& cloud_id,
                                        const IdSource& ids, const PackageLimits& limits);

// The library folder "blueprints" of the data directory.
vorelin::Result<fs::path> library_dir();

}  // namespace blueprint
