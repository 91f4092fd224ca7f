// Moving the data directory: the settings screen names a new parent folder,
// the whole data directory goes there (one rename on the same file system, a
// copy across file systems), and the configuration names the new place.
//
// Nothing the user already had at the target is ever overwritten or deleted:
// a copy goes into a fresh temporary sibling that takes its name only when it
// is complete, and a move into an existing folder takes only free names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

// Whether a folder holds any of a data directory's own names.
bool is_data_folder(const fs::path& folder);

// What a move did, so that it can be finished or taken back.
struct DataMove {
  enum Kind {
    kRenamed,         // `from` now is `to`
    kCopied,          // `to` is a complete copy of `from`, made fresh
    kRenamedEntries,  // `from`'s entries moved into the existing `to`
    kCopiedEntries,   // copies of `from`'s entries placed into the existing `to`
  };
  Kind kind = kRenamed;
  std::vector<fs::path> entries;  // the names placed into an existing `to`
};

// Carries the folder `from` to `to` (missing, or a folder without a data
// directory's names). Fails with "迁移目录失败(os {}): {}", having taken back
// whatever it had placed.
vorelin::Result<DataMove> move_data_dir(const fs::path& from, const fs::path& to);
// Takes a move back (the configuration could not follow it). Best effort.
void undo_data_move(const DataMove& move, const fs::path& from, const fs::path& to);
// Removes what is left of the old folder once the configuration names the
// new one. Best effort: the data is safe in its new place either way.
void finish_data_move(const DataMove& move, const fs::path& from);

// Command: moves the data directory under `newPath`.
vorelin::Result<void> zq_set_data_dir(const std::string& new_path);

}  // namespace store
