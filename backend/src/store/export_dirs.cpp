#include "store/export_dirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "common/json.h"
#include "common/outside_json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"
#include "store/safe_io.h"

namespace store {

using vorelin::err;
using vorelin::Json;
using vorelin::path_text;
using vorelin::Result;

namespace {

// The list is a few lines; anything much longer is no list of ours.
constexpr uint64_t kListReadLimit = 64 * 1024;

std::optional<fs::path> list_file() {
  auto base = base_dir.get();
  if (!base) return std::nullopt;
  return *base / kExportDirsFileName;
}

// A folder the user may have chosen: inside the home folder, and neither
// the home folder itself nor the root (an export there needs the dialog).
bool fit_for_export(const fs::path& canonical) {
  auto home = platform::home_dir();
  if (!home) return false;
  auto h = canonicalize_strict(*home);
  return h && *h != canonical && canonical != "/" && lies_within(canonical, *h);
}

}  // namespace

std::vector<fs::path> remembered_export_dirs() {
  std::vector<fs::path> out;
  auto file = list_file();
  if (!file) return out;
  FileRead read = read_file_bounded(*file, kListReadLimit);
  if (!read) return out;
  const std::string& text = read.data;
  if (!vorelin::is_valid_utf8(text)) return out;
  auto parsed = vorelin::parse_outside_json(text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& doc = *parsed;
  auto it = doc.find("exportDirs");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) continue;
    // The list is written only from the folder dialog: one naming a place
    // nobody chooses there was not written by us, and none of it is trusted.
    if (!fit_for_export(fs::path(s))) {
      std::string line = vorelin::fill("[Vorelin] 导出文件夹列表含主目录本身、根目录或主目录之外的位置（{}），整份列表已忽略\n", s);
      std::fwrite(line.data(), 1, line.size(), stderr);
      return {};
    }
    out.emplace_back(s);
    if (out.size() == kExportDirsMax) break;
  }
  return out;
}

Result<void> remember_export_dir(const fs::path& folder) {
  auto file = list_file();
  if (!file) return err("无法解析应用数据目录");
  auto canonical = canonicalize_strict(folder);
  if (!canonical) return canonical.take_error();
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return err("所选位置不是文件夹");
  if (!fit_for_export(*canonical)) return err("导出文件夹须在主目录之内，且不能是主目录本身");
  std::vector<fs::path> dirs = remembered_export_dirs();
  dirs.erase(std::remove(dirs.begin(), dirs.end(), *canonical), dirs.end());
  dirs.insert(dirs.begin(), *canonical);
  if (dirs.size() > kExportDirsMax) dirs.resize(kExportDirsMax);
  Json list = Json::array();
  for (auto& d : dirs) list.push_back(path_text(d));
  return write_file_atomic(*file, Json{{"exportDirs", list}}.dump(2));
}

bool is_in_export_dir(const fs::path& target) {
  if (!target.is_absolute() || !target.has_filename()) return false;
  auto c = canonicalize_lenient(target);
  if (!c) return false;
  for (const auto& dir : remembered_export_dirs()) {
    // The folder must still be itself: a folder swapped for a link since it
    // was chosen resolves elsewhere and no longer counts.
    auto now = canonicalize_strict(dir);
    if (!now || *now != dir) continue;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (*c != dir && lies_within(*c, dir)) return true;
  }
  return false;
}

}  // namespace store
