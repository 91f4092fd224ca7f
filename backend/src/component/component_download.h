// A component package on its way in: the page appends the downloaded bytes
// to a part file chunk by chunk (its size is the resume offset), the finish
// step checks the SHA-256 from the component index and renames it to the
// staged package; a package the user picked with the program's own dialog
// takes the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"

namespace component {

namespace fs = std::filesystem;

// The path the package dialog answered last. Written by zq_component_pick_zip
// (a cancelled dialog leaves it); read by zq_component_install_file.
inline vorelin::Slot<fs::path> last_picked_zip;

// Checks the part file against the expected SHA-256 (trimmed, any case), then
// renames it over the staged package. Answers the package's size. A mismatch
// deletes the part file ("校验失败，请重新下载"); so does an empty expected
// hash, which is never read as "no check" ("组件索引缺少校验值，无法校验，未安装").
vorelin::Result<uint64_t> finish_component_download(const std::string& id, const std::string& expect_sha256,
                                                    const std::optional<std::string>& tier);

// The SHA-256 of a staged package, or empty when it cannot be read. The
// finish step's hash is reused while the file is the one it renamed (same
// inode, size and modification time), so that activation does not read a
// large package a second time.
std::string staged_package_sha256(const fs::path& staged);

// Commands.
// Creates the part file when missing and answers its size. `size`, the
// package size from the component index, caps every later chunk of this part
// file; without it the chunks are not capped.
vorelin::Result<uint64_t> zq_component_begin(const std::string& id, const std::optional<std::string>& tier,
                                             const std::optional<uint64_t>& size = std::nullopt);
// Never fails: 0 for a missing file or an unknown id or tier.
uint64_t zq_component_part_size(const std::string& id, const std::optional<std::string>& tier);
// Appends one chunk and flushes it to the disk; answers the part file's size.
// `data` is the chunk as Base64 text, or its bytes as they came from the page
// (a byte array crosses the bridge as binary). A chunk that would take the
// part file past the size given at begin is refused whole
// ("下载内容超出声明大小").
vorelin::Result<uint64_t> zq_component_write_chunk(const std::string& id, const vorelin::Json& data,
                                                   const std::optional<std::string>& tier);
vorelin::Result<void> zq_component_remove_part(const std::string& id, const std::optional<std::string>& tier);
vorelin::Result<uint64_t> zq_component_finish(const std::string& id, const std::string& expect_sha256,
                                              const std::optional<std::string>& tier);
// The open dialog "组件包" (*.zip in any case); the chosen path or null.
std::optional<std::string> zq_component_pick_zip();
// Installs the package last picked: copy to the part file, finish, unpack and
// activate `version`.
vorelin::Result<void> zq_component_install_file(const std::string& id, const std::string& version,
                                                const std::string& zip_path, const std::string& sha256);

}  // namespace component
