// The file dialogs the pages may open, the path the save dialog chose last,
// and the bounded reading of a text file the user has just dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/slot.h"
#include "host/host.h"

namespace store {

namespace fs = std::filesystem;

// The path the most recent save dialog answered with. Written by
// zq_pick_save_path (a cancelled dialog leaves it); read by zq_export_file
// and the blueprint package export, which write only there. Never cleared.
inline vorelin::Slot<fs::path> last_save_path;

// Commands: each waits on its task thread while the dialog is open, and
// answers the chosen path's text or null when cancelled. The dialog belongs
// to the window that asked and is titled `title` (what it does, "导出蓝图包"),
// or by its kind when the page gives none.
std::optional<std::string> zq_pick_save_path(const host::Window& caller, const std::string& default_name,
                                             const std::optional<std::string>& default_dir,
                                             const std::optional<std::string>& title);
std::optional<std::string> zq_pick_open_path(const host::Window& caller, const std::optional<std::string>& title);
// `default_dir` is where the dialog starts (an existing folder). With the
// purpose "exportDir" a chosen folder is remembered as an export folder
// (export_dirs.h), into which exports may then write without a dialog; that
// purpose also names the dialog when the page gives no title.
std::optional<std::string> zq_pick_folder(const host::Window& caller, const std::optional<std::string>& default_dir,
                                          const std::optional<std::string>& purpose,
                                          const std::optional<std::string>& title);

// The reply of zq_read_text_file; `reason` is "denied", "notFound",
// "notFile", "tooLarge", "binary" or "notUtf8".
struct TextFileReply {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> content;
  uint64_t size = 0;
};
vorelin::Json to_reply(const TextFileReply& r);

// Command: reads a file of the last drop, at most `max_bytes` of it. Never
// reads more than max_bytes + 1 bytes, whatever size the file reports.
TextFileReply zq_read_text_file(const std::string& path, uint64_t max_bytes);

// For tests: runs between the size check and the read.
inline std::function<void()> read_text_file_after_size_check;

}  // namespace store
