/*
 * Maps component ids, versions and tiers to paths under the data directory and reads from the disk
 * what is installed. Paths are built on component_dir, which accepts only known ids and creates
 * the folder, and a version passes validate_component_version before it becomes a path part.
 * Nothing installed is cached: each status command reads current.json and looks at the folders
 * anew. For translation the state of the running service is added from its slot.
 */
#include "component/component_store.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "common/outside_json.h"
#include "common/text.h"
#include "store/data_dir.h"
#include "translate/service.h"

namespace component {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;

namespace {
// Order matters: zq_translate_status lists the installed tiers in this order and takes the first
// one when no tier is asked for.
constexpr const char* kTiers[] = {"base", "zh-ja", "ja-zh"};
}  // namespace

bool is_known_component(const std::string& id) {
  return id == "search" || id == "runtime" || id == "translate" || id == "ocr";
}

// The result is used as a folder name. Without slashes and a leading dot it can neither leave the
// component's folder nor collide with the ".unpack-" and ".replaced-" working folders. " 1.2.0 "
// gives "1.2.0"; "../x" fails on its first character.
vorelin::Result<std::string> validate_component_version(const std::string& version) {
  std::string v = vorelin::trim_unicode(version);
  if (v.empty() || v.size() > 32 || v[0] == '.') return err("版本号无效");
  for (char c : v) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return err("版本号无效");
  }
  return v;
}

// Two layers for callers to test: a failed Result is an unknown tier, while a good one holding
// nothing means no tier was asked for.
vorelin::Result<std::optional<std::string>> validate_tier(const std::optional<std::string>& tier) {
  if (!tier) return std::optional<std::string>();
  std::string t = vorelin::trim_unicode(*tier);
  if (t.empty()) return std::optional<std::string>();
  for (const char* known : kTiers)
    if (t == known) return std::optional<std::string>(t);
  return err(fill("未知档位: {}", t));
}

vorelin::Result<fs::path> component_dir(const std::string& id) {
  if (!is_known_component(id)) return err(fill("未知组件: {}", id));
  auto data = store::resolve_data_dir(true);
  if (!data) return data.take_error();
  fs::path dir = fs::path(data->path) / "components" / id;
  std::error_code ec;
  // An existing folder is no error. Because the other path functions come through here, even a
  // status question creates the folder of a known component.
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建组件目录失败: {}", vorelin::os_error_text(ec)));
  return dir;
}

vorelin::Result<fs::path> component_version_dir(const std::string& id, const std::string& version) {
  // Checked before component_dir, so a bad version creates no folder.
  auto v = validate_component_version(version);
  if (!v) return v.take_error();
  auto dir = component_dir(id);
  if (!dir) return dir.take_error();
  return *dir / *v;
}

// The text is returned as the file has it. Callers that turn it into a path go through
// component_version_dir or active_version, which apply the version rule.
std::optional<std::string> component_current_version(const std::string& id) {
  auto dir = component_dir(id);
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "current.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = vorelin::parse_outside_json(ss.str());
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return std::nullopt;
  return doc["version"].get<std::string>();
}

std::optional<std::string> active_version(const std::string& id) {
  auto current = component_current_version(id);
  if (!current) return std::nullopt;
  auto valid = validate_component_version(*current);
  if (!valid) return std::nullopt;
  return *valid;
}

// `tier` is not checked here: it has to come from kTiers or from validate_tier.
vorelin::Result<fs::path> component_tier_dir(const std::string& id, const std::string& version,
                                             const std::string& tier) {
  auto dir = component_version_dir(id, version);
  if (!dir) return dir.take_error();
  return *dir / "tiers" / tier;
}

// unpack_tier swaps a tier in only when its manifest is there, so the manifest marks a complete
// one.
bool tier_installed(const std::string& version, const std::string& tier) {
  auto dir = component_tier_dir("translate", version, tier);
  return dir && is_regular_file_nofollow(*dir / "manifest.json");
}

vorelin::Result<fs::path> component_part_path(const std::string& id, const std::optional<std::string>& tier) {
  auto dir = component_dir(id);
  if (!dir) return dir.take_error();
  return *dir / (tier ? id + "-" + *tier + ".part" : std::string("download.part"));
}

vorelin::Result<fs::path> component_staged_zip_path(const std::string& id, const std::optional<std::string>& tier) {
  auto dir = component_dir(id);
  if (!dir) return dir.take_error();
  // The staged package lies in the same folder as the part file, so the finish step can rename it
  // without copying.
  return *dir / (tier ? id + "-" + *tier + ".zip" : id + ".zip");
}

fs::path python_in(const fs::path& version_dir) { return version_dir / "py" / "bin" / "python3"; }

namespace {
// Portable Python builds link python3 to python3.x: the interpreter counts
// when the link's target is a regular file.
bool is_interpreter(const fs::path& py) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(py, ec));
}
}  // namespace

std::optional<fs::path> find_python_exe() {
  // An active "runtime" without a usable interpreter does not end the loop; "search" is tried
  // next.
  for (const char* id : {"runtime", "search"}) {
    auto version = component_current_version(id);
    if (!version) continue;
    auto dir = component_version_dir(id, *version);
    if (!dir) continue;
    fs::path py = python_in(*dir);
    if (is_interpreter(py)) return py;
  }
  return std::nullopt;
}

bool is_regular_file_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool is_directory_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

uint64_t dir_size(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // The entry itself is asked, so a link to a folder is neither entered nor counted and cannot
    // lead the recursion in a circle.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      total += dir_size(it->path());
    } else if (fs::is_regular_file(st)) {
      auto n = it->file_size(sec);
      if (!sec) total += n;
    }
  }
  return total;
}

vorelin::Result<void> remove_dir_with_retries(const fs::path& folder, std::chrono::milliseconds pause) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  // With the default pause a folder that cannot be deleted costs three waits, 900 ms. The final
  // message spells out the 4, so both change together.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    ec.clear();
    fs::remove_all(folder, ec);
    if (!ec) return {};
    if (attempt == kAttempts) break;
    std::this_thread::sleep_for(pause);
  }
  return err(fill("删除目录失败（已重试 4 次）: {}", vorelin::os_error_text(ec)));
}

// ---------------------------------------------------------------- status commands

Json zq_search_status() {
  auto valid = active_version("search");
  if (!valid) return Json{{"ready", false}, {"reason", "no-component"}};
  auto dir = component_version_dir("search", *valid);
  if (!dir) return Json{{"ready", false}, {"reason", "no-component"}};
  // current.json naming a version does not prove its folder is whole. The interpreter may be a
  // link, the other two may not.
  bool complete = is_interpreter(python_in(*dir)) && is_regular_file_nofollow(*dir / "run.py") &&
                  is_directory_nofollow(*dir / "home" / ".cache" / "huggingface" / "hub");
  if (!complete) return Json{{"ready", false}, {"reason", "broken"}, {"version", *valid}};
  return Json{{"ready", true}, {"reason", "ok"}, {"version", *valid}, {"root", vorelin::path_text(*dir)}};
}

Json zq_component_info(const std::string& id, const std::optional<std::string>& tier_arg) {
  if (!is_known_component(id)) return Json{{"installed", false}, {"sizeBytes", 0}};
  auto tier = validate_tier(tier_arg);
  if (!tier) return Json{{"installed", false}, {"sizeBytes", 0}, {"error", tier.error()}};
  auto comp = component_dir(id);
  if (!comp) return Json{{"installed", false}, {"sizeBytes", 0}, {"error", comp.error()}};

  Json version = nullptr, root = nullptr;
  bool installed = false;
  uint64_t size = 0;
  if (auto valid = active_version(id)) {
    version = *valid;
    fs::path where = tier->has_value() ? *comp / *valid / "tiers" / **tier : *comp / *valid;
    root = vorelin::path_text(where);
    // A tier needs its manifest, a whole component just its folder. `version` and `root` are told
    // even when this is false.
    installed = tier->has_value() ? is_regular_file_nofollow(where / "manifest.json") : is_directory_nofollow(where);
    if (installed) size = dir_size(where);
  }
  Json out{{"installed", installed}, {"version", version}, {"root", root}, {"sizeBytes", size}};
  if (*tier) out["tier"] = **tier;
  return out;
}

Json zq_translate_status(const std::optional<std::string>& tier_arg) {
  bool running = false;
  Json port = nullptr, pairs = Json::array();
  translate::translate_service.with([&](std::optional<translate::TranslateServiceState>& s) {
    if (!s) return;
    running = true;
    port = s->port;
    for (auto& [from, to] : s->pairs) pairs.push_back(Json::array({from, to}));
  });
  // Adds the service's state to each reply, so a running service is reported even when `ready` is
  // false.
  auto service = [&](Json out) {
    out["running"] = running;
    out["port"] = port;
    out["pairs"] = pairs;
    return out;
  };

  if (!find_python_exe()) return service(Json{{"ready", false}, {"reason", "no-runtime"}, {"tiers", Json::array()}});
  auto version = active_version("translate");
  if (!version) return service(Json{{"ready", false}, {"reason", "no-component"}, {"tiers", Json::array()}});

  Json tiers = Json::array();
  std::string first;
  for (const char* t : kTiers) {
    if (!tier_installed(*version, t)) continue;
    tiers.push_back(t);
    if (first.empty()) first = t;
  }
  // Judged after the list is built, so the reply to an unknown tier still names the installed
  // ones.
  auto tier = validate_tier(tier_arg);
  if (!tier)
    return service(
        Json{{"ready", false}, {"reason", "broken"}, {"error", tier.error()}, {"version", *version}, {"tiers", tiers}});

  bool ready;
  std::string root;
  // With only "zh-ja" installed, no argument answers ready with its folder as root; asking for
  // "base" answers "broken" with the folder it would have.
  if (*tier) {
    ready = tier_installed(*version, **tier);
    if (auto dir = component_tier_dir("translate", *version, **tier)) root = vorelin::path_text(*dir);
  } else {
    ready = !first.empty();
    if (ready)
      if (auto dir = component_tier_dir("translate", *version, first)) root = vorelin::path_text(*dir);
  }
  return service(Json{
      {"ready", ready}, {"reason", ready ? "ok" : "broken"}, {"version", *version}, {"tiers", tiers}, {"root", root}});
}

}  // namespace component
