// The file commands of the pages. Those that take a path reach only files
// inside the allowed roots (path_guard.h); the two folder listings take any
// folder; the export writes only where the save dialog answered last, or
// into a folder the user chose as export folder (export_dirs.h). Every
// command is synchronous and changes nothing on the disk before its path has
// passed the guard.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

// One entry of zq_list_files.
struct ListedFile {
  std::string rel;  // relative to the listed folder, "/" between parts
  uint64_t size = 0;
};
vorelin::Json to_reply(const ListedFile& f);

vorelin::Result<std::vector<std::string>> zq_list_dir(const std::string& root);
vorelin::Result<std::vector<std::string>> zq_list_subdir(const std::string& root, const std::string& sub);
vorelin::Result<std::vector<ListedFile>> zq_list_files(const std::string& dir);

vorelin::Result<std::optional<std::string>> zq_read_text(const std::string& root, const std::string& name);
// A line-oriented file read newest part first (a history kept oldest line
// first). zq_read_text_tail answers null for a missing file, else {text,
// start}: the file from the byte `start` on, the lines that begin within its
// last `max_bytes` bytes, or its last line when none does (0 when the whole
// file fits). zq_read_text_head answers the bytes before `end`, the start of
// such a tail; refused when the file no longer breaks a line there.
vorelin::Result<vorelin::Json> zq_read_text_tail(const std::string& root, const std::string& name, uint64_t max_bytes);
vorelin::Result<std::string> zq_read_text_head(const std::string& root, const std::string& name, uint64_t end);
vorelin::Result<std::string> zq_read_binary(const std::string& path);
vorelin::Result<std::string> zq_read_image(const std::string& path);
// Copies the image at `from` (read as zq_read_image reads) to `to` (written as
// zq_write_image writes), bytes unchanged: a dropped picture's original
// without a trip through the page.
vorelin::Result<void> zq_copy_image(const std::string& from, const std::string& to);
// The bytes of an image by the read rules of zq_read_image.
vorelin::Result<std::string> read_image_bytes(const std::string& path);
// Image bytes written by the rules of zq_write_image; check_image_target
// answers the same refusal without writing.
vorelin::Result<void> check_image_target(const std::string& path);
vorelin::Result<void> write_image_bytes(const std::string& path, std::string_view bytes);

inline constexpr const char* kContentSizeMismatch = "写入的内容与给定的大小不符";
// `size`, when given, is the byte length the page meant to send: content of
// any other length (a text sent as bytes that reached the back end as their
// Base64 because the upload failed) is refused and nothing is written.
vorelin::Result<void> zq_write_atomic(const std::string& root, const std::string& name, const std::string& content,
                                      const std::optional<uint64_t>& size = std::nullopt);
// The file `from` written again as `to`, both under `root`, with the atomic
// write of zq_write_atomic. The main page's full save writes "main.json" and
// then copies it to the active save's file, so the document crosses the
// bridge once.
vorelin::Result<void> zq_copy_file(const std::string& root, const std::string& from, const std::string& to);
// Keeps a copy of the file `name` under `root` that a page could not read,
// beside it, as "<name>.damaged-<YYYYMMDD-HHmmss>" by local time ("-2",
// "-3", ... appended while that name is taken), bytes unchanged. The copy is
// written through a flushed temporary file and takes its name only while the
// name is free, so no earlier copy is ever replaced. Answers the copy's name
// relative to `root`.
vorelin::Result<std::string> zq_keep_damaged_copy(const std::string& root, const std::string& name);
vorelin::Result<void> zq_write_binary(const std::string& path, const std::string& data);
vorelin::Result<void> zq_write_image(const std::string& path, const std::string& data);
vorelin::Result<void> zq_append_line(const std::string& root, const std::string& name, const std::string& line);
// Empties the file `name` under `root` in place, without flushing it (the
// page empties its log so once a flushed save has made every line in it
// obsolete); a missing file stays missing. Only a regular file is emptied,
// never one that a link in its place leads to.
vorelin::Result<void> zq_truncate_file(const std::string& root, const std::string& name);
vorelin::Result<void> zq_remove_file(const std::string& root, const std::string& name);
vorelin::Result<void> zq_ensure_dir(const std::string& root);
vorelin::Result<void> zq_export_file(const std::string& path, const std::string& content);
vorelin::Result<std::string> zq_blueprint_dir();

// A path as text for comparing two paths: its canonical form (links
// resolved as far as it exists), compared exactly and case-sensitively.
std::string normalize_path_for_compare(const fs::path& path);
// Whether the path names the place the save dialog answered last.
bool is_last_save_path(const fs::path& path);

// For tests: runs between a command's path check and its use of the path.
inline std::function<void()> after_path_check;
// For tests: the moment zq_keep_damaged_copy names its copy by (now when unset).
inline std::function<std::time_t()> damaged_copy_clock;

// Logs whose name ends in ".log" move to ".log.1" once they pass this size.
inline constexpr uint64_t kLogRotateBytes = 2 * 1024 * 1024;

}  // namespace store
