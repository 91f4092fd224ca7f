// Where the data lives: the base directory, the configuration file
// "zq_config.json" and the data directory with its candidates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"

namespace store {

namespace fs = std::filesystem;

inline constexpr const char* kProductFolder = "Vorelin";
inline constexpr const char* kConfigFileName = "zq_config.json";

// The base directory: the user's data folder joined with the identifier.
// Written once by main before the application is built; read by the
// resolvers below and by the backups folder.
inline vorelin::Slot<fs::path> base_dir;

struct DataDirInfo {
  std::string path;
  // False only for a folder of notes that can be read but not written: the
  // pages then show its notes and save nothing.
  bool writable = true;
  std::string source;  // "custom", "default", "exe" or "appdata"
  std::string location;
  fs::path dir;  // `path` as a path, not part of the reply
};
vorelin::Json to_reply(const DataDirInfo& info);

std::optional<fs::path> config_path();
std::optional<fs::path> read_config_data_dir();
vorelin::Result<void> write_config_data_dir(const fs::path& path);

// The folder under which the default data directory lies.
std::optional<fs::path> data_root();
// The data directory itself; `migrate` renames legacy folders into place.
vorelin::Result<DataDirInfo> resolve_data_dir(bool migrate);
std::optional<DataDirInfo> accept_data_dir(const fs::path& candidate, const std::string& source, bool migrate);
bool probe_writable(const fs::path& folder);

// The logs folder beside the default data directory, whatever data
// directory the user chose (window.log, translate.log).
std::optional<fs::path> default_logs_dir();

// The data directory as resolve_data_dir(true) last found it, while the base
// directory, the configuration file's text and the folder itself are
// unchanged; resolved again otherwise (the file commands' guard asks on
// every call).
vorelin::Result<DataDirInfo> known_data_dir();

// Command: the data directory as the pages see it (always resolved anew).
vorelin::Result<DataDirInfo> zq_data_dir();

}  // namespace store
