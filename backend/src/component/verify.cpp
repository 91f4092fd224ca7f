/*
 * Turns bytes, a stream or a file into a lowercase SHA-256 text and checks Ed25519 signatures, all
 * through OpenSSL's EVP calls. Each hashing path sets up a digest context, feeds it and ends in
 * finish_hex, after which that context takes no more data unless it is set up again. A file that
 * cannot be opened or read gives an error with the system's text. The signature check keeps a
 * wrong length (an error) apart from a signature that does not match (false).
 */
#include "component/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/test_switches.h"
#include "common/text.h"

// The release key's public half; a build for another publisher passes its
// own with -DVORELIN_UPDATE_PUBLIC_KEY=<Base64 of 32 bytes>.
#ifndef VORELIN_UPDATE_PUBLIC_KEY
#define VORELIN_UPDATE_PUBLIC_KEY "9jE+uJ0Ox7n9aIclS6owX4XQt7/S9nw3flHnYmmbRPc="
#endif

namespace component {

using vorelin::err;
using vorelin::fill;

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Two characters per byte, high half first, with leading zeros kept: the byte 0x0a becomes "0a",
// and the 32 bytes of a SHA-256 become 64 characters.
std::string to_hex(const unsigned char* bytes, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  return to_hex(md, n);
}

// Bounds the memory whatever the file's size: 20 MiB take at least three reads that return data,
// all into the same buffer.
constexpr size_t kHashBlock = 8 * 1024 * 1024;

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha256Stream::hex() { return finish_hex(ctx_); }

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

vorelin::Result<std::string> sha256_file_hex(const std::filesystem::path& file, const HashMessages& messages) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fill(messages.open_failed, vorelin::os_error_text(errno)));
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal that interrupts the read before it delivers a byte is no failure; the read is
      // tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(fill(messages.read_failed, vorelin::os_error_text(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return finish_hex(ctx.get());
}

vorelin::Result<std::string> file_sha256_hex(const std::filesystem::path& file) {
  return sha256_file_hex(file, {"读取组件包失败: {}", "读取组件包失败: {}"});
}

vorelin::Result<bool> ed25519_verify(std::string_view public_key, std::string_view message,
                                     std::string_view signature) {
  if (public_key.size() != 32) return err(fill("内置公钥长度异常（{} 字节）", public_key.size()));
  if (signature.size() != 64) return err(fill("签名长度异常（{} 字节）", signature.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // OpenSSL answers 1 for a valid signature, 0 for a mismatch and other values for other errors;
  // only 1 counts as valid.
  return rc == 1;
}

std::string update_public_key_base64() {
  if (const char* test_key = vorelin::test_switch("VORELIN_TEST_SIGNING_KEY")) return test_key;
  return VORELIN_UPDATE_PUBLIC_KEY;
}

}  // namespace component
