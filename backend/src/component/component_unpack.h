// A staged package becomes usable: unpacking writes it into a version folder
// (or a tier folder of "translate"), activation points current.json at the
// version and prunes old ones; removal deletes a component or one tier.
// Each first stops the child process that may run from those folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace component {

namespace fs = std::filesystem;

// What one extraction may take, judged on the sizes the archive declares
// before anything is written, and again on the bytes actually inflated.
struct UnpackLimits {
  uint64_t max_entry_bytes = 314572800;  // 300 MiB
  uint64_t max_total_bytes = 838860800;  // 800 MiB, summed without overflow
  uint64_t max_entries = 200000;
};

// The declared sizes of the entries that would be extracted, against the
// limits: "组件包内有超大文件，已中止" or "组件包解压后过大，已中止".
vorelin::Result<void> check_declared_sizes(const std::vector<uint64_t>& sizes, const UnpackLimits& limits);

// Extracts a ZIP into `dest` (created with its parents). Entries named empty
// or under "__MACOSX/" are skipped; "\" reads as "/"; names that would leave
// `dest` fail with "非法相对路径: {}". Unix modes arrive masked to 0755. A link
// entry becomes a link only when its target is relative and resolves inside
// `dest` (a portable runtime's bin/python3 -> python3.11); every other link
// is left out. What was written before a failure stays for the caller.
vorelin::Result<void> extract_component_zip(const fs::path& zip, const fs::path& dest, const UnpackLimits& limits = {});

// Puts the folder `fresh` in the place of `target` by renames: an existing
// `target` is moved aside first, comes back when `fresh` cannot take its
// place, and is deleted once it has. Fails with the system's error text.
vorelin::Result<void> swap_folder_into_place(const fs::path& fresh, const fs::path& target);

// Unpacks the staged package. A whole component is extracted beside its
// version folder and swapped in only when complete, so a package that fails
// leaves the version folder (and the active version) as it was.
vorelin::Result<void> component_unpack(const std::string& id, const std::string& version,
                                       const std::optional<std::string>& tier);
vorelin::Result<void> component_activate(const std::string& id, const std::string& version);
// Keeps the active version and the newest other valid version folder;
// deletes the other version folders. Files are never touched.
void prune_component_versions(const fs::path& component_folder, const std::string& active);

// Commands.
vorelin::Result<void> zq_component_unpack(const std::string& id, const std::string& version,
                                          const std::optional<std::string>& tier);
vorelin::Result<void> zq_component_activate(const std::string& id, const std::string& version);
vorelin::Result<void> zq_component_remove(const std::string& id, const std::optional<std::string>& tier);

}  // namespace component
