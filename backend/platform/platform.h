// The operating-system layer: folders, randomness and the like, as plain
// functions. The Linux implementation lives in linux_*.cpp beside this file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace fs = std::filesystem;

// The running executable (/proc/self/exe).
std::optional<fs::path> executable_path();

// The user's home folder: $HOME, else the system's record of it.
std::optional<fs::path> home_dir();

// Whether a process with this id exists (it may be another user's).
bool process_exists(unsigned pid);

// The file a process runs (/proc/PID/exe), without the " (deleted)" that
// marks a replaced file; nothing when it cannot be read (another user's
// process, a kernel thread, a process that is gone).
std::optional<std::string> process_image(unsigned pid);

// The per-user application-data folder: $XDG_DATA_HOME, else ~/.local/share.
std::optional<fs::path> user_data_dir();

// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<fs::path> user_config_dir();

// The user's pictures folder: the XDG pictures folder, else $HOME/Pictures.
std::optional<fs::path> pictures_dir();

// A private temporary folder of this user: $XDG_RUNTIME_DIR when set, else a
// mode-0700 folder under $TMPDIR (or /tmp) that is checked to be ours and not
// a link. Nothing when no such folder can be had.
std::optional<fs::path> user_temp_dir();

// The text under Unicode full case folding ("Straße" and "STRASSE" fold
// alike), for comparing names without regard to case. Ill-formed UTF-8 is
// repaired first.
std::string casefold(std::string_view text);

// A "file://" URI of an absolute path, every byte outside the unreserved
// set percent-encoded; nothing for a relative path.
std::optional<std::string> file_uri(const fs::path& path);

// Fills the buffer from the OS random source; false when it cannot.
bool random_bytes(void* out, size_t n);

// The current user's numeric id.
unsigned user_id();

// Whether an absolute path in this OS's form (begins with "/").
bool is_absolute_path_text(const std::string& text);

// Whether the machine offers a GPU to user programs: a DRM render node
// (renderD*) in the given folder. Without one, OpenGL runs in software.
bool has_gpu_render_node(const fs::path& dri_dir = "/dev/dri");

// The system's name and version as os-release gives it (PRETTY_NAME, else
// NAME and VERSION_ID): "Debian GNU/Linux 12 (bookworm)". Reads the given
// file, else /etc/os-release, then /usr/lib/os-release.
std::optional<std::string> os_pretty_name(const std::optional<fs::path>& os_release = std::nullopt);

// The kernel's release ("6.1.0-18-amd64") and machine ("x86_64").
struct KernelInfo {
  std::string release;
  std::string machine;
};
std::optional<KernelInfo> kernel_info();

// How many processors the calling thread may run on (its affinity: a cpuset
// or taskset limit shows here, not in the machine's processor count).
std::optional<int> allowed_processors();

// The desktop of the session ($XDG_CURRENT_DESKTOP, else $DESKTOP_SESSION)
// and its kind ($XDG_SESSION_TYPE: "x11", "wayland", …); nothing when unset.
std::optional<std::string> desktop_name();
std::optional<std::string> session_type();

// UTF-8 text in lower case by Unicode's full case mapping (GLib's: "ẞ" gives
// "ß", "İ" gives "i̇", a final "Σ" gives "ς"), never ASCII-only. Ill-formed
// input comes back with its bad bytes replaced by U+FFFD first.
std::string lowercase_full(std::string_view utf8);
// ---------------------------------------------------------------- the system's opener (linux_open.cpp)

// The content type the desktop gives the file (its name and, where that is
// not enough, its first bytes), following links; empty when unknown.
std::string content_type_of(const std::string& path);
// Whether content type `type` is `of` or a subtype of it.
bool content_type_is_a(const std::string& type, const std::string& of);
// Hands the URI to the desktop's default handler (browser, file manager,
// the program associated with the file). On a refusal: whether no program
// is registered for it at all, and the desktop's own words.
struct OpenRefusal {
  bool no_handler = false;
  std::string detail;
};
std::optional<OpenRefusal> open_uri_with_default(const std::string& uri);

// Shows a notification through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), waiting at most a few
// seconds for it to take it; the reason when there is no such service or it
// refused. Blocks: call it from a task thread.
std::optional<std::string> send_desktop_notification(const std::string& app_name, const std::string& title,
                                                     const std::string& body);

}  // namespace platform
