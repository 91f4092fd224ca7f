#include "component/component_store.h"

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "store/data_dir.h"

namespace component {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;

bool is_known_component(const std::string& id) {
  return id == "search" || id == "runtime" || id == "translate" || id == "ocr";
}

vorelin::Result<std::string> validate_component_version(const std::string& version) {
  std::string v = vorelin::trim_unicode(version);
  if (v.empty() || v.size() > 32 || v[0] == '.') return err("版本号无效");
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return err("版本号无效");
  }
  return v;
}

vorelin::Result<fs::path> component_dir(const std::string& id) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto data = store::resolve_data_dir(true);
  if (!data) return data.take_error();
  fs::path dir = fs::path(data->path) / "components" / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建组件目录失败: {}", vorelin::os_error_text(ec)));
  return dir;
}

vorelin::Result<fs::path> component_version_dir(const std::string& id, const std::string& version) {
  auto v = validate_component_version(version);
  if (!v) return v.take_error();
  auto dir = component_dir(id);
  if (!dir) return dir.take_error();
  return *dir / *v;
}

std::optional<std::string> component_current_version(const std::string& id) {
  auto dir = component_dir(id);
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "current.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  Json doc = Json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return std::nullopt;
  return doc["version"].get<std::string>();
}

fs::path python_in(const fs::path& version_dir) { return version_dir / "py" / "bin" / "python3"; }

std::optional<fs::path> find_python_exe() {
  for (const char* id : {"runtime", "search"}) {
    auto version = component_current_version(id);
    if (!version) continue;
    auto dir = component_version_dir(id, *version);
    if (!dir) continue;
    fs::path py = python_in(*dir);
    std::error_code ec;
    // Portable Python builds link python3 to python3.x; the link target must be a file.
    if (fs::is_regular_file(fs::status(py, ec))) return py;
  }
  return std::nullopt;
}

}  // namespace component
