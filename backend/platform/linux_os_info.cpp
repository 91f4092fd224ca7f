/*
 * Gathers facts about the system for display: the distribution's name from os-release, the kernel,
 * the usable processors and the desktop session. Each query answers nothing when its source is
 * absent or gives no usable value.
 */
#include <sched.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// One os-release value: the text after "=", without its quotes and with the
// shell escapes of the format undone.
std::string unquote(std::string v) {
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return v;
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps the character after it, so "a\"b" becomes a"b; a backslash
      // at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return v;
}

std::optional<std::map<std::string, std::string>> read_os_release(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // A key that appears twice keeps its last value.
    values[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  return values;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to empty text counts as unset, which lets desktop_name go on to its second
  // variable.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> os_pretty_name(const std::optional<fs::path>& os_release) {
  std::vector<fs::path> files;
  // A path given by the caller is the only one tried; the system's files are not a fallback for
  // it.
  if (os_release)
    files.push_back(*os_release);
  else
    files = {"/etc/os-release", "/usr/lib/os-release"};
  for (const auto& f : files) {
    auto values = read_os_release(f);
    if (!values) continue;
    if (auto it = values->find("PRETTY_NAME"); it != values->end() && !it->second.empty()) return it->second;
    std::string name = values->count("NAME") ? values->at("NAME") : "";
    std::string version = values->count("VERSION_ID") ? values->at("VERSION_ID") : "";
    // NAME "Debian" and VERSION_ID "12" give "Debian 12"; with one of them missing the other
    // stands alone. With both missing the loop goes on to the next file.
    std::string text = name.empty() ? version : version.empty() ? name : name + " " + version;
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<KernelInfo> kernel_info() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelInfo{u.release, u.machine};
}

std::optional<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the count follows its affinity mask and can be lower than
  // the number of processors installed.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  return n > 0 ? std::optional<int>(n) : std::nullopt;
}

std::optional<std::string> desktop_name() {
  if (auto d = env_text("XDG_CURRENT_DESKTOP")) return d;
  return env_text("DESKTOP_SESSION");
}

std::optional<std::string> session_type() { return env_text("XDG_SESSION_TYPE"); }

}  // namespace platform
