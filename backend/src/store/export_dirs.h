// Folders the user chose in the folder dialog as export folders. The
// program remembers them in "export_dirs.json" in the base directory (which
// no file command of the pages may write), so that an export can go straight
// into the chosen folder without the save dialog, also after a restart.
//
// A folder is remembered in its canonical form at the moment of choosing. An
// export path is accepted when its canonical form lies inside one of them,
// compared part by part; a link inside the folder that leads out of it, or a
// remembered folder replaced by a link since, is never followed out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

inline constexpr const char* kExportDirsFileName = "export_dirs.json";
// The most recently chosen folders kept; older ones are forgotten.
inline constexpr size_t kExportDirsMax = 8;

// The remembered folders, most recent first; none when the file is missing
// or damaged.
std::vector<fs::path> remembered_export_dirs();
// Remembers an existing folder (most recent first, without duplicates).
vorelin::Result<void> remember_export_dir(const fs::path& folder);
// Whether `target` (an absolute path to a file) lies inside a remembered
// folder that still is that very folder.
bool is_in_export_dir(const fs::path& target);

}  // namespace store
