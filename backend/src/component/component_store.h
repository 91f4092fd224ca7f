// Where the optional components live under the data directory, which
// version of each is active ("current.json"), and the three status commands.
//
//   components/<id>/current.json        the active version {version, sha256, installedAt}
//   components/<id>/download.part       a download in progress (<id>-<tier>.part for a tier)
//   components/<id>/<id>.zip            a verified package waiting to be unpacked (<id>-<tier>.zip)
//   components/<id>/<version>/          an unpacked version
//   components/translate/<version>/tiers/<tier>/   an unpacked tier (installed with its manifest.json)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace component {

namespace fs = std::filesystem;

// "search", "runtime", "translate" and "ocr" (accepted, never installed by a page).
bool is_known_component(const std::string& id);
// The version text trimmed, or "版本号无效".
vorelin::Result<std::string> validate_component_version(const std::string& version);
// A tier argument trimmed: nothing when absent or blank, else one of "base",
// "zh-ja" and "ja-zh", or "未知档位: {}".
vorelin::Result<std::optional<std::string>> validate_tier(const std::optional<std::string>& tier);

// components/<id>, created when missing.
vorelin::Result<fs::path> component_dir(const std::string& id);
// components/<id>/<version>; creates nothing beyond component_dir.
vorelin::Result<fs::path> component_version_dir(const std::string& id, const std::string& version);
// The active version named by components/<id>/current.json, or nothing.
std::optional<std::string> component_current_version(const std::string& id);
// The same, trimmed, when it satisfies the version rule; else nothing.
std::optional<std::string> active_version(const std::string& id);
// components/<id>/<version>/tiers/<tier>.
vorelin::Result<fs::path> component_tier_dir(const std::string& id, const std::string& version,
                                             const std::string& tier);
// Whether translate/<version>/tiers/<tier>/manifest.json is a regular file.
bool tier_installed(const std::string& version, const std::string& tier);
// The part file and the staged package of a download, with or without a tier.
vorelin::Result<fs::path> component_part_path(const std::string& id, const std::optional<std::string>& tier);
vorelin::Result<fs::path> component_staged_zip_path(const std::string& id, const std::optional<std::string>& tier);

// The Python interpreter of the active "runtime", else "search", component.
std::optional<fs::path> find_python_exe();
// Where a component keeps its interpreter: py/bin/python3.
fs::path python_in(const fs::path& version_dir);

// The sizes of all files below a folder; links are not followed and what
// cannot be read counts 0.
uint64_t dir_size(const fs::path& folder);
// Deletes a folder tree: up to 4 attempts, `pause` after each failed one but
// the last; then "删除目录失败（已重试 4 次）: {}". Nothing when it is missing.
vorelin::Result<void> remove_dir_with_retries(const fs::path& folder,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(300));

// Whether a path is a regular file or a directory, links not followed.
bool is_regular_file_nofollow(const fs::path& p);
bool is_directory_nofollow(const fs::path& p);

// Commands; they never reject, every problem is told inside the reply.
// {ready, reason ("ok", "no-component", "broken"), version, root}
vorelin::Json zq_search_status();
// {installed, version, root, sizeBytes, tier, error}, keys as the case has them
vorelin::Json zq_component_info(const std::string& id, const std::optional<std::string>& tier);
// {ready, reason, error, version, tiers, root, running, port, pairs}
vorelin::Json zq_translate_status(const std::optional<std::string>& tier);

}  // namespace component
