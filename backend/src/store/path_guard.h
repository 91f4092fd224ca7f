// The path guard: every file a page names must lie inside one of a few
// allowed roots (the data directory, its blueprints, the backups, the images
// folder and the drag-out folder), decided on canonical paths compared part
// by part, so that no name, link or ".." can reach elsewhere.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

inline constexpr const char* kNameMustBeRelative = "name 必须为相对路径";
inline constexpr const char* kOutsideRoots = "路径不在允许范围内";

// Names and paths longer than the system takes, or of more parts than any
// real path has, are refused before they are walked; a walk follows at most
// so many links.
inline constexpr size_t kPathMaxBytes = 4095;
inline constexpr size_t kMaxPathParts = 4096;
inline constexpr int kMaxLinks = 40;

// A path that passed the guard, with the way to reach it again from its
// allowed root as it resolved at the check, so that acting on it later never
// follows a link swapped in since (safe_io.h).
struct GuardedPath {
  fs::path path;                      // as the command names it
  fs::path anchor;                    // the innermost allowed root holding it (canonical)
  std::string target;                 // its canonical form relative to `anchor` ("" is the anchor)
  std::optional<std::string> folder;  // the canonical folder of its last part, relative to `anchor`
  std::string leaf;                   // its last part as named ("" when it names a root)
};

// A root folder plus a relative name ("/" or "\" between parts): the root's
// canonical form with the name appended, or one of the two texts above.
vorelin::Result<GuardedPath> check_path(const std::string& root, const std::string& name);
// An absolute path whose canonical form lies inside an allowed root; its
// `path` is the path unchanged.
vorelin::Result<GuardedPath> check_absolute(const std::string& path);
// The same checks, answering only the path.
vorelin::Result<fs::path> guard_path(const std::string& root, const std::string& name);
vorelin::Result<fs::path> guard_absolute(const std::string& path);

// Opens the guarded target from its allowed root; -1 with errno (EXDEV or
// ELOOP when a link swapped in since would lead out).
int open_guarded(const GuardedPath& g, int flags, mode_t mode = 0);
// Opens the folder holding the guarded path's last part the same way, for
// reading; `create` makes the missing folders.
int open_guarded_folder(const GuardedPath& g, bool create);

// The allowed roots in canonical form, rebuilt on every call; roots that do
// not exist are left out, and so are a blueprints folder leading out of the
// data directory and a backups folder leading out of the base directory.
std::vector<fs::path> allowed_roots();
bool is_allowed_root(const fs::path& canonical);

// Whether `inner` equals `outer` or lies below it, comparing part by part.
bool lies_within(const fs::path& inner, const fs::path& outer);

// The canonical form of an existing path (links resolved); fails for a
// missing one.
vorelin::Result<fs::path> canonicalize_strict(const fs::path& p);
// The canonical form of a path that may not exist yet: links are resolved as
// far as the path exists (a link whose target is missing still counts as
// pointing there), and the missing rest is appended. A ".." after the first
// missing part fails.
vorelin::Result<fs::path> canonicalize_lenient(const fs::path& p);

// A relative name from an archive or a listing joined to `base`: empty and
// "." parts are skipped; ".." and parts holding ":" fail with "非法相对路径: {}".
vorelin::Result<fs::path> join_relative(const fs::path& base, std::string_view rel);

// Appends the names, relative to `root`, of every file below `dir`, depth
// first in listing order, "/" between parts. Names with a part beginning
// ".tmp-" are left out; links to folders are neither entered nor listed.
vorelin::Result<void> collect_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out);

// Whether the path is one of the files dropped last on any window.
bool is_dropped_path(const std::string& path);
// ".webp", ".png", ".jpg", ".jpeg", ".gif" or ".bmp", in any ASCII case.
bool is_image_ext(const fs::path& path);

// "Vorelin_images" in the pictures folder (a legacy "Kestova_images" there is
// renamed to it on first use). Does not create the folder.
vorelin::Result<fs::path> images_dir();
// The base directory's "backups" folder. Does not create it.
vorelin::Result<fs::path> backups_dir();
// Its canonical form, when it exists and lies within the base directory.
std::optional<fs::path> checked_backups_dir();
// The drag-out folder in the per-user temporary folder.
std::optional<fs::path> dragout_dir();

// Command: the images folder, created when missing.
vorelin::Result<std::string> zq_image_dir();

}  // namespace store
