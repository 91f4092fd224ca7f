// Backups beside the named saves, in the base directory's "backups" folder,
// and the emergency archive "_emergency" inside it, where damaged saves are
// filed away during recovery. Nothing in the archive is ever overwritten.
//
// Every command answers an object whose first key is `ok`; a failure is
// {ok: false, reason}, never a rejected call.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace store {

namespace fs = std::filesystem;

// The trimmed backup name, or "名称不能为空", "名称不合法" or "名称含非法字符".
vorelin::Result<std::string> validate_backup_name(const std::string& name);
// The backups folder joined with "<trimmed name>.json".
vorelin::Result<fs::path> backup_path(const std::string& name);
// The backups folder joined with "_emergency".
vorelin::Result<fs::path> emergency_dir();
// The first free name of "<stem>.json", "<stem>(2).json" … "<stem>(999).json".
vorelin::Result<fs::path> unique_archive_path(const fs::path& archive, const std::string& stem);
// Renames, or copies and deletes when the rename fails; never replaces `to`.
vorelin::Result<void> move_file(const fs::path& from, const fs::path& to);

vorelin::Json zq_backup_read(const std::string& name);
vorelin::Json zq_backup_write(const std::string& name, const std::string& content);
vorelin::Json zq_backup_delete(const std::string& name);
vorelin::Json zq_backup_exists(const std::string& name);
vorelin::Json zq_backup_rename(const std::string& old_name, const std::string& new_name);
vorelin::Json zq_backup_archive(const std::string& name);
// Files a copy of the active save's file away. The save is looked for only
// in the resolved data directory; `root`, the page's idea of it, must merely
// not be blank.
vorelin::Json zq_backup_archive_current(const std::string& name, const std::string& root);
vorelin::Json zq_backup_get_dir();

}  // namespace store
