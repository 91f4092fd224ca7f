#include "store/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/base64.h"
#include "common/text.h"
#include "platform/platform.h"
#include "shell/config.h"
#include "store/atomic_write.h"

namespace store {

namespace fs = std::filesystem;
using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

constexpr unsigned char kFormat = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds a sealed text to its use: a blob sealed for anything else never opens here.
constexpr std::string_view kContext = "com.vorelin.app/secrets/1";

constexpr const char* kSealFailed = "凭据加密失败（{}）";
// The key file lives in the user's configuration folder: another user, a
// fresh system or a lost configuration folder has no key for these secrets.
constexpr const char* kUnsealFailed =
    "凭据解密失败（{}）—— 可能换过系统用户，或用户配置目录里的密钥文件（com.vorelin.app/secret.key）丢失或已更换";

// The key in memory, wiped when it goes.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads the key file. A missing file is ENOENT; anything but a regular file
// of exactly 32 bytes owned by this user is refused.
Result<void> read_key(const fs::path& path, Key& key, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return err(fill("密钥文件 {} 无法读取: {}", path_text(path), os_error_text(error)));
  }
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                st.st_size == static_cast<off_t>(kKeyBytes);
  size_t got = 0;
  while (usable && got < kKeyBytes) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (usable && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  if (!usable || got != kKeyBytes) {
    error = EINVAL;
    return err(fill("密钥文件 {} 已损坏", path_text(path)));
  }
  return {};
}

// Creates the key file with a fresh random key. Two creators never replace
// each other's key: the file takes its name only while the name is free,
// and the loser reads the winner's key.
Result<void> create_key(const fs::path& path, Key& key) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(fill("无法创建密钥目录 {}: {}", path_text(path.parent_path()), os_error_text(ec)));
  (void)::chmod(path.parent_path().c_str(), 0700);
  if (!platform::random_bytes(key.bytes.data(), key.bytes.size())) return err("系统随机源不可用");

  fs::path tmp = path.parent_path() / fill(".tmp-secret-{}-{}", static_cast<long>(getpid()), vorelin::unix_now_ms());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fill("无法写入密钥文件 {}: {}", path_text(path), os_error_text(errno)));
  bool written = ::write(fd, key.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(fd) == 0;
  int e = written ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0) e = rename_no_replace(tmp, path);
  ::unlink(tmp.c_str());
  if (e == EEXIST) {
    int error = 0;
    return read_key(path, key, error);
  }
  if (e != 0) return err(fill("无法写入密钥文件 {}: {}", path_text(path), os_error_text(e)));
  return {};
}

// Where the first byte sequence that is not UTF-8 begins.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    while (n <= 4 && i + n <= s.size() && !vorelin::is_valid_utf8(s.substr(i, n))) ++n;
    if (n > 4 || i + n > s.size()) return i;
    i += n;
  }
  return i;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> encrypt(const Key& key, std::string_view plain) {
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kFormat;
  unsigned char* nonce = p + 1;
  unsigned char* body = nonce + kNonceBytes;
  if (!platform::random_bytes(nonce, kNonceBytes)) return err("系统随机源不可用");
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, bytes_of(kContext), static_cast<int>(kContext.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), body, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return err("加密运算失败");
  return out;
}

Result<std::string> decrypt(const Key& key, std::string_view blob) {
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kFormat)
    return err("不是本程序封存的凭据");
  const auto* nonce = bytes_of(blob) + 1;
  std::string_view body = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(bytes_of(blob) + blob.size() - kTagBytes, kTagBytes, tag.begin());
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, bytes_of(kContext), static_cast<int>(kContext.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return err("解密运算失败");
  if (EVP_DecryptFinal_ex(c.get(), o + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return err("认证失败：密文已损坏，或不是用本机本用户的密钥封存的");
  }
  return out;
}

}  // namespace

std::optional<fs::path> secret_key_path() {
  auto config = platform::user_config_dir();
  if (!config) return std::nullopt;
  return *config / shell::kIdentifier / "secret.key";
}

Result<std::string> zq_secret_seal(const std::string& plain) {
  if (plain.empty()) return std::string();
  auto path = secret_key_path();
  if (!path) return err(fill(kSealFailed, "无法确定用户配置目录"));
  Key key;
  int error = 0;
  if (auto r = read_key(*path, key, error); !r) {
    // Only a key that is not there yet is made; a damaged or unreadable one
    // is never replaced, since it may still be needed to open older secrets.
    if (error != ENOENT) return err(fill(kSealFailed, r.error()));
    if (auto c = create_key(*path, key); !c) return err(fill(kSealFailed, c.error()));
  }
  auto blob = encrypt(key, plain);
  if (!blob) return err(fill(kSealFailed, blob.error()));
  return vorelin::base64_encode(*blob);
}

Result<std::string> zq_secret_unseal(const std::string& sealed) {
  auto blob = vorelin::base64_decode(sealed);
  if (!blob) return err(fill("base64 解码失败: {}", blob.error()));
  if (blob->empty()) return std::string();
  auto path = secret_key_path();
  if (!path) return err(fill(kUnsealFailed, "无法确定用户配置目录"));
  // No key, no secrets: a missing key is never made up here.
  Key key;
  int error = 0;
  if (auto r = read_key(*path, key, error); !r) return err(fill(kUnsealFailed, r.error()));
  auto plain = decrypt(key, *blob);
  if (!plain) return err(fill(kUnsealFailed, plain.error()));
  if (!vorelin::is_valid_utf8(*plain)) {
    size_t at = first_invalid_utf8(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    return err(fill("凭据解密的不是合法 UTF-8: 第 {} 字节起的字节序列无效", at));
  }
  return std::move(*plain);
}

}  // namespace store
