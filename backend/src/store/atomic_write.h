// Replacing a file atomically: the new content goes to a temporary file
// beside the target, is flushed to the disk, and is renamed over the target.
// A reader never sees a half-written file; a failed write leaves the old
// file exactly as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

// `sync_parent` also flushes the folder after the rename, for the files
// whose loss would cost the user their work (the main save).
vorelin::Result<void> write_file_atomic(const fs::path& target, std::string_view content, bool sync_parent = false);
vorelin::Result<void> write_bytes_atomic(const fs::path& target, std::string_view bytes, bool sync_parent = false);

// The same in the folder `dir_fd` (opened for reading, so that it can be
// flushed), replacing its entry `leaf`; `target` names it in messages.
vorelin::Result<void> write_file_atomic_at(int dir_fd, const fs::path& target, std::string_view leaf,
                                           std::string_view content, bool sync_parent = false);

// Where an atomic replacement failed, for callers that word their own
// messages: making the folder, writing the temporary file (named here), or
// renaming it over the target. The temporary file is gone in every case.
struct ReplaceFailure {
  enum Stage { kFolder, kTemp, kRename } stage;
  fs::path temp;
  int error;  // errno
};
// write_file_atomic with the failure in parts.
std::optional<ReplaceFailure> replace_file(const fs::path& target, std::string_view content, bool sync_parent);

// Writes a file that must not exist yet, through a flushed temporary file
// that is renamed into place only when the name is still free: whatever
// appears there in the meantime is never replaced.
vorelin::Result<void> write_bytes_new(const fs::path& target, std::string_view bytes);
// Copies a regular file to a name that must not exist yet, the same way;
// 0, or the errno of what failed.
int copy_file_new(const fs::path& from, const fs::path& to);
// The same from the entry `from` of the folder `from_dir` (never leading out
// of it) to the entry `to_leaf` of `to_dir`; `to` names it in messages.
int copy_file_new_at(int from_dir, const char* from, int to_dir, const fs::path& to, std::string_view to_leaf);
// Renames without ever replacing what is at `to`; 0, or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to);
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Whether a file name is one of our temporary names (hidden from listings).
inline bool is_temp_name(std::string_view name) { return name.starts_with(".tmp-"); }

}  // namespace store
