/*
 * Finds the user's folders, preferring an absolute path from the environment and otherwise
 * building one under the home directory. The temporary folder must also pass a check of owner and
 * mode before it is handed out. Random bytes, the user id and a test for absolute paths complete
 * the set.
 */
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

namespace {
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative value counts as unset, so the callers' fallbacks apply and no result depends on the
  // working directory.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  const char* g = g_get_home_dir();
  if (g && g[0] == '/') return fs::path(g);
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> user_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> user_config_dir() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> pictures_dir() {
  // GLib caches the user-dirs file per process; that is fine for us.
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  if (p && p[0] == '/') {
    // A pictures folder equal to the home directory is passed over in favour of "Pictures" beneath
    // it.
    if (auto h = home_dir(); !h || fs::path(p) != *h) return fs::path(p);
  }
  if (auto h = home_dir()) return *h / "Pictures";
  return std::nullopt;
}

namespace {
// A folder we own, mode 0700, not a link.
bool is_private_dir(const fs::path& p) {
  // lstat looks at the link itself, so a symbolic link fails the directory test even when it leads
  // to a folder of ours.
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid()) return false;
  // No group or other bit may be set: 0750 & 077 leaves 050, so that folder is refused.
  return (st.st_mode & 077) == 0;
}
}  // namespace

std::optional<fs::path> user_temp_dir() {
  if (auto r = absolute_env("XDG_RUNTIME_DIR"); r && is_private_dir(*r)) return r;
  fs::path base = absolute_env("TMPDIR").value_or(fs::path("/tmp"));
  fs::path mine = base / ("vorelin-" + std::to_string(geteuid()));
  // An existing entry is accepted here because the check below decides whether it is really our
  // private folder.
  if (mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_dir(mine)) return std::nullopt;
  return mine;
}

bool random_bytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

unsigned user_id() { return static_cast<unsigned>(getuid()); }

bool is_absolute_path_text(const std::string& text) { return !text.empty() && text[0] == '/'; }

}  // namespace platform
