/*
 * Shows the save, open and folder dialogs for a page and reads text files that were dropped on a
 * window. The dialogs share one path: dialog_for sets the kind, parent and title, the host shows
 * the dialog, and the choice goes back as text, or as nothing when there is none. Two choices have
 * a lasting effect: a save path goes into last_save_path and an export folder into the remembered
 * list, and zq_export_file later consults both. The text reader accepts dropped paths alone and
 * answers with a reason word instead of an error.
 */
#include "store/file_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "common/text.h"
#include "host/dialogs.h"
#include "store/export_dirs.h"
#include "store/path_guard.h"
#include "store/safe_io.h"

namespace store {

using vorelin::Json;
using vorelin::path_text;

namespace {

std::optional<std::string> as_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return path_text(*p);
}

// A dialog of the window that asked, titled by the page (a blank title is none).
host::FileDialogOptions dialog_for(host::FileDialogKind kind, const host::Window& caller,
                                   const std::optional<std::string>& title) {
  host::FileDialogOptions opts;
  opts.kind = kind;
  opts.parent = caller.label();
  if (title) opts.title = vorelin::trim_unicode(*title);
  return opts;
}

// The folder a dialog starts in: the given one when it is an existing folder.
std::optional<fs::path> start_folder(const std::optional<std::string>& dir_text) {
  if (!dir_text) return std::nullopt;
  std::string dir = vorelin::trim_unicode(*dir_text);
  std::error_code ec;
  // An unusable folder is no error: the dialog then opens without a given start folder. The NUL
  // test comes before is_directory, which would look at the text up to the NUL.
  if (dir.empty() || dir.find('\0') != std::string::npos || !fs::is_directory(dir, ec)) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

std::optional<std::string> zq_pick_save_path(const host::Window& caller, const std::string& default_name,
                                             const std::optional<std::string>& default_dir,
                                             const std::optional<std::string>& title) {
  host::FileDialogOptions opts = dialog_for(host::FileDialogKind::Save, caller, title);
  opts.default_name = default_name;
  opts.start_folder = start_folder(default_dir);
  auto chosen = host::show_file_dialog(opts);
  // A dialog closed without a choice keeps the earlier path, so an export to that one is still
  // accepted.
  if (chosen) last_save_path.set(*chosen);
  return as_text(chosen);
}

// The choice is returned without being recorded in last_save_path, so picking a file to open does
// not permit an export over it.
std::optional<std::string> zq_pick_open_path(const host::Window& caller, const std::optional<std::string>& title) {
  return as_text(host::show_file_dialog(dialog_for(host::FileDialogKind::OpenFile, caller, title)));
}

std::optional<std::string> zq_pick_folder(const host::Window& caller, const std::optional<std::string>& default_dir,
                                          const std::optional<std::string>& purpose,
                                          const std::optional<std::string>& title) {
  // The purpose must match exactly; with another one, or none, the folder is returned but not
  // remembered.
  const bool export_dir = purpose && *purpose == "exportDir";
  std::optional<std::string> named = title;
  // Used when the page sent no title at all. A blank title counts as sent, and dialog_for trims it
  // to an empty one.
  if (!named && export_dir) named = "选择默认导出文件夹";
  host::FileDialogOptions opts = dialog_for(host::FileDialogKind::Folder, caller, named);
  opts.start_folder = start_folder(default_dir);
  auto chosen = host::show_file_dialog(opts);
  if (chosen && export_dir) {
    // The choice still stands when it cannot be remembered: the export then
    // asks with the save dialog.
    if (auto r = remember_export_dir(*chosen); !r) {
      std::string line = vorelin::fill("[Vorelin] 导出文件夹未能记住: {}\n", r.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return as_text(chosen);
}

// An absent reason or content is sent as null, so the reply has the same four keys on success and
// on refusal.
Json to_reply(const TextFileReply& r) {
  return Json{{"ok", r.ok},
              {"reason", r.reason ? Json(*r.reason) : Json()},
              {"content", r.content ? Json(*r.content) : Json()},
              {"size", r.size}};
}

namespace {

TextFileReply refused(const char* reason, uint64_t size) { return TextFileReply{false, reason, std::nullopt, size}; }

}  // namespace

// Goes from the cheap tests to the costly ones: is the path a dropped one, does it exist, is it a
// regular file, does it fit, and then the bytes themselves. The file can change between stat and
// open, so what the read finds overrides what stat said.
TextFileReply zq_read_text_file(const std::string& path, uint64_t max_bytes) {
  if (!is_dropped_path(path)) return refused("denied", 0);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused("notFound", 0);
  if (!S_ISREG(st.st_mode)) return refused("notFile", 0);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file of exactly max_bytes passes. The size goes with the refusal, so the page can show how
  // large the file is.
  if (size > max_bytes) return refused("tooLarge", size);
  if (read_text_file_after_size_check) read_text_file_after_size_check();

  // Non-blocking, so that a pipe swapped in after the check cannot hang the
  // task; the reported size may be stale or wrong (the file grew, or it
  // lives on a file system that reports 0): the bounded read decides.
  FileRead r = read_opened(::open(path.c_str(), kReadFlags | O_CLOEXEC), max_bytes);
  if (r.status == FileRead::Status::NotFound || r.status == FileRead::Status::Failed) return refused("notFound", size);
  if (r.status == FileRead::Status::NotRegular) return refused("notFile", 0);
  // The larger number wins: when stat reported 0 and the read found 1200 bytes, the reply says
  // 1200.
  size = std::max<uint64_t>(size, r.size);
  if (r.status == FileRead::Status::TooLarge) return refused("tooLarge", r.size);
  std::string& data = r.data;
  // Comes before the byte order mark test, so UTF-16 text with Latin letters is answered as
  // binary: "A" is stored there with a zero byte. UTF-16 without zero bytes gets as far as the
  // next test.
  if (data.find('\0') != std::string::npos) return refused("binary", size);
  auto starts = [&](std::string_view prefix) { return std::string_view(data).starts_with(prefix); };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) return refused("notUtf8", size);
  // The UTF-8 mark is dropped from the content but still counted in the size: a 10 byte file with
  // the mark gives 7 bytes of text and size 10.
  if (starts("\xEF\xBB\xBF")) data.erase(0, 3);
  if (!vorelin::is_valid_utf8(data)) return refused("notUtf8", size);
  return TextFileReply{true, std::nullopt, std::move(data), size};
}

}  // namespace store
