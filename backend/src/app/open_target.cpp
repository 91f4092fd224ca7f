/*
 * Turns a link's kind and target into a URI and has the desktop open it. open_target_uri holds the
 * rules and has no effect on the desktop; zq_open_target runs it first and passes on its refusal,
 * so the desktop's handler sees only a URI that came through. Web links are judged by their scheme
 * alone, while folders and files must be absolute paths that exist. Files then go through the
 * name, execute-bit and content-type checks, where one match is enough to refuse.
 */
#include "app/open_target.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/text.h"
#include "platform/platform.h"

namespace app {

namespace {

namespace fs = std::filesystem;
using vorelin::Result;

constexpr const char* kRefusedType = "出于安全考虑，不允许直接打开该类型的文件";
// No program of the desktop opens it; the pages offer to copy the link instead.
constexpr const char* kNoHandler = "没有可以打开它的程序";

// Programs, scripts, installers and shortcuts, by extension.
constexpr std::array<std::string_view, 23> kRefusedExtensions = {
    "js",  "bat",  "cmd", "exe", "com", "ps1", "vbs", "jse", "wsf",      "lnk", "msi", "scr",
    "reg", "desktop", "sh",  "bash", "run", "bin", "appimage", "py",  "pl",  "jar", "deb"};

// ... and by the content type the desktop would judge them by.
constexpr std::array<std::string_view, 7> kRefusedContentTypes = {
    "application/x-executable",   "application/x-sharedlib",    "application/x-shellscript",
    "application/x-desktop",      "application/vnd.appimage",   "application/x-ms-dos-executable",
    "application/java-archive"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Takes the text after the last dot, so "a.tar.sh" is judged as "sh". A name whose only dot is its
// first character, such as ".run", counts as having no extension.
bool refused_extension(const fs::path& p) {
  std::string name = p.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!vorelin::is_valid_utf8(ext)) return false;  // not text: not compared
  // Trimmed before the comparison, so that "setup.exe " with a trailing space still matches "exe".
  ext = ascii_lower(vorelin::trim_unicode(ext));
  for (auto r : kRefusedExtensions)
    if (ext == r) return true;
  return false;
}

bool refused_content_type(const std::string& path) {
  const std::string type = platform::content_type_of(path);
  for (auto t : kRefusedContentTypes)
    if (platform::content_type_is_a(type, std::string(t))) return true;
  return false;
}

}  // namespace

Result<std::string> open_target_uri(const std::string& kind, const std::string& target) {
  using vorelin::err;
  auto uri_of = [](const std::string& path) -> Result<std::string> {
    if (auto uri = platform::file_uri(fs::path(path))) return *uri;
    return err("路径无法转换为链接");
  };
  if (kind == "web") {
    const std::string low = ascii_lower(target);
    bool ok = (low.size() > 6 && low.rfind("http://", 0) == 0) || low.rfind("https://", 0) == 0;
    if (!ok) return err("只允许 http/https 链接");
    return target;
  }
  if (kind == "dir") {
    if (!platform::is_absolute_path_text(target)) return err("目录路径必须是绝对路径");
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes as a folder.
    if (::stat(target.c_str(), &st) != 0) return err("目录不存在");
    if (!S_ISDIR(st.st_mode)) return err("目标不是目录");
    return uri_of(target);
  }
  if (kind == "file") {
    if (!platform::is_absolute_path_text(target)) return err("文件路径必须是绝对路径");
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return err("文件不存在");
    if (!S_ISREG(st.st_mode)) return err("目标不是文件");
    // Judged on the name given and on the file it resolves to.
    std::error_code ec;
    fs::path resolved = fs::canonical(target, ec);
    if (ec) return err("文件不存在");
    // Both names count: a link "notes.txt" to "run.sh" is caught by the resolved name, and a link
    // "run.sh" to "notes.txt" by the given one.
    if (refused_extension(target) || refused_extension(resolved)) return err(kRefusedType);
    // One execute bit for owner, group or others is enough: a text file with mode 0755 is refused,
    // with 0644 it goes on.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return err(kRefusedType);
    if (refused_content_type(resolved.native())) return err(kRefusedType);
    return uri_of(target);
  }
  return err("未知链接类型");
}

Result<void> zq_open_target(const std::string& kind, const std::string& target) {
  auto uri = open_target_uri(kind, target);
  if (!uri) return uri.take_error();
  // An empty answer means the URI was handed over; a value carries the reason it was not.
  auto refusal = platform::open_uri_with_default(*uri);
  if (!refusal) return {};
  if (refusal->no_handler) {
    std::string line = vorelin::fill("[open] no handler for {}: {}\n", *uri, refusal->detail);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return vorelin::err(kNoHandler);
  }
  return vorelin::err(vorelin::fill("打开失败: {}", refusal->detail));
}

}  // namespace app
