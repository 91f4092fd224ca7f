#include "store/export_dirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"

namespace store {

using vorelin::err;
using vorelin::Json;
using vorelin::path_text;
using vorelin::Result;

namespace {

std::optional<fs::path> list_file() {
  auto base = base_dir.get();
  if (!base) return std::nullopt;
  return *base / kExportDirsFileName;
}

}  // namespace

std::vector<fs::path> remembered_export_dirs() {
  std::vector<fs::path> out;
  auto file = list_file();
  if (!file) return out;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!vorelin::is_valid_utf8(text)) return out;
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto it = doc.find("exportDirs");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) continue;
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
