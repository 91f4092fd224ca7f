/*
 * Receives an update installer as Base64 chunks, keeps it as plain data in the "updates" folder,
 * and runs a copy of it only once its SHA-256 and Ed25519 signature match. Verification hashes the
 * bytes while copying them into a new private folder, so the digest describes the very file that
 * is started. Applying an update goes through verify, log, start and a short pause, and then ends
 * this process. When verification fails, the stored file and old run folders are discarded, and
 * sending must begin again at chunk 0. The functions share no variables, only the paths on disk.
 */
#include "component/update_package.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "component/component_store.h"
#include "component/verify.h"
#include "platform/process.h"
#include "shell/exit.h"
#include "store/data_dir.h"

namespace component {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;

namespace {

constexpr const char* kMissingChecks =
    "更新包缺少校验信息（sha256 / 签名），已拒绝安装。请稍后重试，或到官网手动下载最新版。";
constexpr const char* kBadSignature = "更新包签名校验失败：这个包不是官方发布的（服务器可能被篡改）";
// 8 MiB, or 8388608 bytes, is the most that is held in memory at a time, however large the
// installer is.
constexpr size_t kCopyBlock = 8 * 1024 * 1024;

// Zero stands for a missing file, a link, a failed size query and an empty file alike; callers
// cannot tell them apart.
uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  if (!is_regular_file_nofollow(p)) return 0;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Changes A to Z only and ignores the locale, which is enough for hex digits.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A single write may take fewer bytes than asked, so the loop goes on from off until all n are
// out, and repeats a call that a signal interrupted. After false, errno still holds the reason;
// callers must read it before their next system call.
bool write_all(int fd, const unsigned char* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// A fresh run folder with its copy, removed again unless released: every
// refusal after the copy began leaves nothing behind.
struct RunFolder {
  fs::path dir;
  // Set only when every check has passed. Until then any return deletes the folder; afterwards it
  // belongs to whoever receives the VerifiedInstaller.
  bool keep = false;
  ~RunFolder() {
    if (keep || dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Opens the stored installer once (a link is refused), and copies it while
// hashing into `dest`, created exclusively with mode 0600. Answers the
// copy's lowercase hex SHA-256.
vorelin::Result<std::string> copy_while_hashing(const fs::path& stored, const fs::path& dest) {
  int in = ::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return err(fill("打开更新包失败: {}", os_error_text(errno)));
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the same file that is read below,
  // even if the path has been given another file meanwhile.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return err("更新包不存在");
  }
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may overwrite errno, so the reason is saved first.
    int e = errno;
    ::close(in);
    return err(fill("写入更新包失败: {}", os_error_text(e)));
  }
  Sha256Stream hash;
  std::vector<unsigned char> block(kCopyBlock);
  // Failures in the loop are kept here instead of returned, so that both descriptors are closed in
  // one place.
  std::string failure;
  for (;;) {
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = fill("读取更新包失败: {}", os_error_text(errno));
      break;
    }
    if (n == 0) break;
    // The buffer that is hashed is the one written out, so the copy need not be read again to know
    // its digest.
    hash.update(block.data(), static_cast<size_t>(n));
    if (!write_all(out, block.data(), static_cast<size_t>(n))) {
      failure = fill("写入更新包失败: {}", os_error_text(errno));
      break;
    }
  }
  ::close(in);
  // Some file systems cannot sync and answer EINVAL; that alone does not count as a failed write.
  if (failure.empty() && ::fsync(out) != 0 && errno != EINVAL)
    failure = fill("写入更新包失败: {}", os_error_text(errno));
  ::close(out);
  if (!failure.empty()) return err(failure);
  return hash.hex();
}

// Creates the folder when it is missing, so even a query for the size leaves an "updates" folder
// behind.
vorelin::Result<fs::path> updates_dir() {
  auto data = store::resolve_data_dir(true);
  if (!data) return data.take_error();
  fs::path dir = fs::path(data->path) / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建更新目录失败: {}", os_error_text(ec)));
  return dir;
}

}  // namespace

vorelin::Result<fs::path> update_package_path() {
  auto dir = updates_dir();
  if (!dir) return dir.take_error();
  return *dir / kUpdateInstallerName;
}

// The index matters only as zero or not zero. Later chunks go to the end of the file whatever
// their number, so the caller must send them in order. Answers the size of the whole file so far.
vorelin::Result<uint64_t> zq_update_write_chunk(uint32_t index, const std::string& data) {
  auto path = update_package_path();
  if (!path) return path.take_error();
  // Decoded before the file is opened, because opening for chunk 0 already empties it. Bad Base64
  // thus leaves the stored bytes as they were.
  auto bytes = vorelin::base64_decode(data);
  if (!bytes) return err(fill("base64 解码失败: {}", bytes.error()));
  // Chunk 0 starts the file afresh; every later chunk appends to a file that
  // must exist already. The installer is only ever data here: it never runs
  // from this file.
  int flags = index == 0 ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_APPEND);
  int fd = ::open(path->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(fill("打开更新包失败: {}", os_error_text(errno)));
  if (!write_all(fd, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size())) {
    int e = errno;
    ::close(fd);
    return err(fill("写入更新包失败: {}", os_error_text(e)));
  }
  (void)::fsync(fd);
  ::close(fd);
  return size_or_zero(*path);
}

uint64_t zq_update_package_size() {
  auto path = update_package_path();
  return path ? size_or_zero(*path) : 0;
}

vorelin::Result<void> zq_update_discard() {
  auto path = update_package_path();
  // Without a data folder there is nothing to delete, which counts as success.
  if (!path) return {};
  // Copies that earlier installations ran from: their installers are done.
  std::error_code ec;
  for (fs::directory_iterator it(path->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kUpdateRunPrefix) && is_directory_nofollow(it->path())) {
      // A separate error code keeps a folder that cannot be removed from ending the loop, which
      // stops when ec is set.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  // A missing file passes as success; only a failed unlink of an existing regular file is
  // reported.
  if (is_regular_file_nofollow(*path) && ::unlink(path->c_str()) != 0)
    return err(fill("删除更新包失败: {}", os_error_text(errno)));
  return {};
}

vorelin::Result<VerifiedInstaller> verify_update_package(const std::optional<std::string>& sha256_arg,
                                                         const std::optional<std::string>& sig_arg,
                                                         const std::string& public_key_base64) {
  auto stored = update_package_path();
  if (!stored) return stored.take_error();
  if (!is_regular_file_nofollow(*stored)) return err("更新包不存在");
  // An absent value and one of nothing but spaces both become empty here and get the same refusal.
  std::string expected = lower_ascii(vorelin::trim_unicode(sha256_arg.value_or("")));
  std::string sig_text = vorelin::trim_unicode(sig_arg.value_or(""));
  if (expected.empty() || sig_text.empty()) return err(kMissingChecks);

  // A fresh folder only we can enter: what is checked is what runs.
  std::string tmpl = (stored->parent_path() / (std::string(kUpdateRunPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in tmpl with a unique ending and creates the folder with mode 0700,
  // so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) return err(fill("创建更新目录失败: {}", os_error_text(errno)));
  // From here on, each early return removes the folder through this guard, including a copy that
  // was only partly written.
  RunFolder run{fs::path(tmpl)};
  fs::path copy = run.dir / kUpdateInstallerName;
  auto actual = copy_while_hashing(*stored, copy);
  if (!actual) return actual.take_error();
  if (*actual != expected)
    return err(
        fill("更新包内容校验失败（sha256 不一致）：期望 {}、实际 {}", expected.substr(0, 16), actual->substr(0, 16)));

  auto key = vorelin::base64_decode(vorelin::trim_unicode(public_key_base64));
  if (!key) return err(fill("base64 解码失败: {}", key.error()));
  if (key->size() != 32) return err(fill("内置公钥长度异常（{} 字节）", key->size()));
  auto sig = vorelin::base64_decode(sig_text);
  if (!sig) return err(fill("base64 解码失败: {}", sig.error()));
  // The signed message is the hex text of the digest, 64 characters, taken from the copy and not
  // from the caller's argument.
  auto valid = ed25519_verify(*key, *actual, *sig);
  // Two outcomes are kept apart: an error means the check could not be made, false means it was
  // made and the signature does not match.
  if (!valid) return valid.take_error();
  if (!*valid) return err(kBadSignature);

  // The copy was created with mode 0600 and becomes executable only now, after both checks.
  if (::chmod(copy.c_str(), 0700) != 0) return err(fill("启动安装程序失败: {}", os_error_text(errno)));
  run.keep = true;
  return VerifiedInstaller{copy, run.dir, *actual};
}

// Expects the result of verify_update_package and checks nothing again. On failure the run folder
// stays, and the caller has to remove it.
vorelin::Result<int> start_update_installer(const VerifiedInstaller& installer) {
  platform::SpawnSpec spec;
  spec.program = installer.program;
  spec.args = {"/S", "/R", "/NS"};
  spec.detached = true;
  auto child = platform::spawn_process(spec);
  if (!child) return err(fill("启动安装程序失败: {}", child.error()));
  return static_cast<int>(child->pid);
}

// Logging is best effort: any failure returns quietly, so a log that cannot be written does not
// hold up the update.
void log_update_apply(const VerifiedInstaller& installer) {
  auto data = store::resolve_data_dir(false);
  if (!data) return;
  fs::path logs = fs::path(data->path) / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return;
  // One line per installation: the time in milliseconds, a tab, then the digest and the path of
  // the copy.
  std::string line = std::to_string(vorelin::unix_now_ms()) + "\tapply verified sha256=" + installer.sha256 +
                     " path=" + vorelin::path_text(installer.program) + "\n";
  int fd = ::open((logs / "update.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)write_all(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size());
  (void)::fsync(fd);
  ::close(fd);
}

// Comes back to the caller only with an error; on success the process ends in the last line.
vorelin::Result<void> zq_update_apply(const std::optional<std::string>& sha256, const std::optional<std::string>& sig) {
  auto installer = verify_update_package(sha256, sig, update_public_key_base64());
  if (!installer) {
    // An installer that failed its checks is never tried again: it goes, and
    // the next check downloads the release afresh.
    (void)zq_update_discard();
    return installer.take_error();
  }
  // Written before the start, so the entry records that the installer was verified, not that it
  // ran.
  log_update_apply(*installer);
  auto started = start_update_installer(*installer);
  if (!started) {
    std::error_code ec;
    // Only the copy is removed. The stored installer passed its checks and stays, so applying can
    // be tried again without sending the chunks anew.
    fs::remove_all(installer->folder, ec);
    return started.take_error();
  }
  // The installer is on its own; give it a moment to start before we go.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  shell::exit_process_now();
}

}  // namespace component
