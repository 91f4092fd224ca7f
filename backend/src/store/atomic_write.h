// Replacing a file atomically: the new content goes to a temporary file
// beside the target, is flushed to the disk, and is renamed over the target.
// A reader never sees a half-written file; a failed write leaves the old
// file exactly as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

// `sync_parent` also flushes the folder after the rename, for the files
// whose loss would cost the user their work (the main save).
vorelin::Result<void> write_file_atomic(const fs::path& target, std::string_view content, bool sync_parent = false);
vorelin::Result<void> write_bytes_atomic(const fs::path& target, std::string_view bytes, bool sync_parent = false);

// Whether a file name is one of our temporary names (hidden from listings).
inline bool is_temp_name(std::string_view name) { return name.starts_with(".tmp-"); }

}  // namespace store
