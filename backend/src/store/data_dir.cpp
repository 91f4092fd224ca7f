#include "store/data_dir.h"

#include <fstream>
#include <mutex>
#include <unistd.h>

#include "common/outside_json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "store/data_dir_move.h"
#include "store/safe_io.h"

namespace store {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::path_text;
using vorelin::Result;

namespace {
// The configuration file holds one path; anything much longer is no file of ours.
constexpr uint64_t kConfigReadLimit = 64 * 1024;
}  // namespace

Json to_reply(const DataDirInfo& info) {
  return Json{{"path", info.path}, {"writable", info.writable}, {"source", info.source}, {"location", info.location}};
}

std::optional<fs::path> config_path() {
  auto base = base_dir.get();
  if (!base) return std::nullopt;
  return *base / kConfigFileName;
}

std::optional<fs::path> read_config_data_dir() {
  auto path = config_path();
  if (!path) return std::nullopt;
  FileRead read = read_file_bounded(*path, kConfigReadLimit);
  if (!read) return std::nullopt;
  const std::string& text = read.data;
  if (!vorelin::is_valid_utf8(text)) return std::nullopt;
  auto parsed = vorelin::parse_outside_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  auto it = doc.find("dataDir");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string value = vorelin::trim_unicode(it->get<std::string>());
  if (value.empty() || value.find('\0') != std::string::npos || !platform::is_absolute_path_text(value))
    return std::nullopt;
  // "/notes/Vorelin/" names the same folder as "/notes/Vorelin"; its last
  // part decides the legacy rename and its parent the location.
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return fs::path(value);
}

vorelin::Result<void> write_config_data_dir(const fs::path& path) {
  auto cfg = config_path();
  if (!cfg) return err("无法解析应用数据目录");
  Json doc{{"dataDir", path_text(path)}};
  return write_file_atomic(*cfg, doc.dump(), true);
}

std::optional<fs::path> data_root() {
  // There is no fixed data root on this platform; the base directory holds
  // the default data directory.
  return base_dir.get();
}

std::optional<fs::path> default_logs_dir() {
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root / kProductFolder / "logs";
}

bool probe_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::path probe = folder / ".tmp-writeprobe";
  bool ok;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "1";
    out.flush();
    ok = static_cast<bool>(out);
  }
  fs::remove(probe, ec);
  return ok;
}

namespace {
DataDirInfo info_of(const fs::path& dir, const std::string& source) {
  DataDirInfo info;
  info.path = path_text(dir);
  info.dir = dir;
  info.writable = true;
  info.source = source;
  fs::path parent = dir.parent_path();
  info.location = (parent.empty() || parent == dir) ? info.path : path_text(parent);
  return info;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder of the user's notes that can be listed and read.
bool readable_data_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && ::access(p.c_str(), R_OK | X_OK) == 0 && is_data_folder(p);
}
}  // namespace

std::optional<DataDirInfo> accept_data_dir(const fs::path& c, const std::string& source, bool migrate) {
  if (migrate && !path_exists(c) && c.has_parent_path() && c.parent_path() != c) {
    for (const char* legacy : {"Kestova_save", "ZQ_db"}) {
      fs::path s = c.parent_path() / legacy;
      if (!path_exists(s)) continue;
      std::error_code ec;
      fs::rename(s, c, ec);
      if (ec && probe_writable(s)) return info_of(s, source);
      break;  // only the first legacy folder that exists is used
    }
  }
  if (probe_writable(c)) return info_of(c, source);
  // The user's notes in a folder that can be read but not written are still
  // theirs: answered as not writable, the pages show them and say that
  // changes cannot be saved there, instead of switching folders in silence.
  if (readable_data_folder(c)) {
    DataDirInfo info = info_of(c, source);
    info.writable = false;
    return info;
  }
  return std::nullopt;
}

Result<DataDirInfo> resolve_data_dir(bool migrate) {
  if (auto p = read_config_data_dir()) {
    fs::path path = *p;
    std::string last = path.filename().string();
    if ((last == "ZQ_db" || last == "Kestova_save") && path.has_parent_path() && path.parent_path() != path) {
      fs::path n = path.parent_path() / kProductFolder;
      if (path_exists(n)) {
        path = n;
      } else {
        std::error_code ec;
        fs::rename(path, n, ec);
        if (!ec) {
          (void)write_config_data_dir(n);
          path = n;
        }
      }
    }
    if (auto info = accept_data_dir(path, "custom", migrate)) return *info;
  }
  if (auto root = data_root()) {
    if (auto info = accept_data_dir(*root / kProductFolder, "default", migrate)) return *info;
  }
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
    if (auto info = accept_data_dir(exe->parent_path() / kProductFolder, "exe", migrate)) return *info;
  }
  auto base = base_dir.get();
  if (!base) return err("无法解析应用数据目录");
  fs::path candidate = *base / kProductFolder;
  if (auto info = accept_data_dir(candidate, "appdata", migrate)) return *info;
  return err(fill("数据目录不可写: {}", path_text(candidate)));
}

namespace {
// The data directory as last resolved, with what it was resolved from: the
// base directory and the configuration file's text. Resolving probes the
// folder with a file written and removed, too slow for the guard of every
// file command (each line appended to the log). Written by
// resolve_and_remember, read by known_data_dir, under the mutex.
struct KnownDataDir {
  std::mutex mu;
  std::optional<fs::path> base;
  std::string config;
  std::optional<DataDirInfo> info;
};

KnownDataDir& known() {
  static KnownDataDir k;
  return k;
}

std::string config_text() {
  auto cfg = config_path();
  if (!cfg) return {};
  FileRead read = read_file_bounded(*cfg, kConfigReadLimit);
  return read ? read.data : std::string();
}

Result<DataDirInfo> resolve_and_remember(const std::optional<fs::path>& base, const std::string& config) {
  auto r = resolve_data_dir(true);
  std::lock_guard lock(known().mu);
  known().base = base;
  known().config = config;
  known().info = r ? std::optional<DataDirInfo>(*r) : std::nullopt;
  return r;
}
}  // namespace

Result<DataDirInfo> known_data_dir() {
  auto base = base_dir.get();
  std::string config = config_text();
  {
    std::lock_guard lock(known().mu);
    auto& k = known();
    std::error_code ec;
    if (k.info && k.base == base && k.config == config && fs::is_directory(k.info->dir, ec)) return *k.info;
  }
  return resolve_and_remember(base, config);
}

Result<DataDirInfo> zq_data_dir() { return resolve_and_remember(base_dir.get(), config_text()); }

}  // namespace store
