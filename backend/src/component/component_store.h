// Where the optional components live under the data directory, and which
// version of each is active ("current.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace component {

namespace fs = std::filesystem;

bool is_known_component(const std::string& id);
// The version text trimmed, or "版本号无效".
vorelin::Result<std::string> validate_component_version(const std::string& version);
// components/<id>, created when missing.
vorelin::Result<fs::path> component_dir(const std::string& id);
// components/<id>/<version>; creates nothing beyond component_dir.
vorelin::Result<fs::path> component_version_dir(const std::string& id, const std::string& version);
// The active version named by components/<id>/current.json, or nothing.
std::optional<std::string> component_current_version(const std::string& id);
// The Python interpreter of the active "runtime", else "search", component.
std::optional<fs::path> find_python_exe();
// Where a component keeps its interpreter: py/bin/python3.
fs::path python_in(const fs::path& version_dir);

}  // namespace component
