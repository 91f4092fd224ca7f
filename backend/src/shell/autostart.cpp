#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/config.h"
#include "store/atomic_write.h"

namespace shell {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;

namespace {

// Removes a file; a missing one is no failure. 0, or the errno.
int remove_entry(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

// One argument of an Exec line: always quoted, with the four characters
// that stay special inside quotes escaped, and "%" doubled so that it is
// never read as a field code.
std::string quote_exec_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A value of type string: backslashes and control characters escaped.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

vorelin::Result<fs::path> autostart_dir() {
  auto config = platform::user_config_dir();
  if (!config) return err("无法确定用户配置目录");
  return *config / "autostart";
}

std::string autostart_exec_value(const fs::path& exe) {
  return escape_string_value(quote_exec_arg(exe.native()) + " --autostart");
}

std::string autostart_entry_text(const fs::path& exe) {
  return fill(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name={}\n"
      "Comment=开机时在托盘中启动 {}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kProductName, kProductName, autostart_exec_value(exe));
}

vorelin::Result<void> set_autostart(bool enabled, const fs::path& exe) {
  auto dir = autostart_dir();
  if (!dir) return err(fill("写入开机启动项失败：{}", dir.error()));
  fs::path entry = *dir / kAutostartEntry;
  fs::path legacy = *dir / kLegacyAutostartEntry;
  if (!enabled) {
    (void)remove_entry(legacy);
    if (int e = remove_entry(entry); e != 0) return err(fill("删除开机启动项失败：{}", os_error_text(e)));
    return {};
  }
  if (auto r = store::write_file_atomic(entry, autostart_entry_text(exe)); !r)
    return err(fill("写入开机启动项失败：{}", r.error()));
  (void)remove_entry(legacy);
  return {};
}

vorelin::Result<void> zq_set_autostart(bool enabled) {
  // Removing needs no path; only a new entry names the executable.
  if (!enabled) return set_autostart(false, {});
  auto exe = platform::executable_path();
  if (!exe) return err(fill("取程序路径失败：{}", "无法读取 /proc/self/exe"));
  // A program replaced on disk while it runs (by an update) reads as
  // "<path> (deleted)"; the entry must start what now lies at the path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string p = exe->native(); p.ends_with(kDeleted)) {
    p.resize(p.size() - kDeleted.size());
    if (::access(p.c_str(), X_OK) == 0) exe = fs::path(p);
  }
  // A desktop entry is UTF-8 text: a path that is not cannot be written into it.
  if (!vorelin::is_valid_utf8(exe->native()))
    return err(fill("取程序路径失败：{}", "程序路径不是合法的 UTF-8，无法写入启动项"));
  return set_autostart(true, *exe);
}

}  // namespace shell
