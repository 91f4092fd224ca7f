// Checking what the program downloads before it is used: SHA-256 digests of
// packages (component packages, the update installer) and the Ed25519
// signature of the update. OpenSSL 3 does the work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace component {

// Lowercase hexadecimal SHA-256 (64 characters) of some bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed block by block (a file copied while it is hashed); `hex()`
// once, at the end.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, size_t n);
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The two failure texts of hashing a file, each with one "{}" for the
// system's error text.
struct HashMessages {
  std::string_view open_failed;
  std::string_view read_failed;
};

// Lowercase hexadecimal SHA-256 of a file, read in 8 MiB blocks into one
// buffer allocated once.
vorelin::Result<std::string> sha256_file_hex(const std::filesystem::path& file, const HashMessages& messages);

// The same for a component package: both failures read "读取组件包失败: {}".
vorelin::Result<std::string> file_sha256_hex(const std::filesystem::path& file);

// Whether `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` under `public_key` (32 raw bytes). Fails only for keys or
// signatures of the wrong length: "内置公钥长度异常（{} 字节）",
// "签名长度异常（{} 字节）".
vorelin::Result<bool> ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// The public key that update signatures are checked against, as Base64 of
// its 32 bytes: the one built into the program, or VORELIN_TEST_SIGNING_KEY
// while VORELIN_TEST_CONTROL is set (end-to-end tests sign with their own).
std::string update_public_key_base64();

}  // namespace component
