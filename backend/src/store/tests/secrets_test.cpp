// Sealed secrets: round trips, fresh nonces, refusal of tampered and
// foreign texts, and where the key lives.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "store/secrets.h"
#include "store_home.h"

namespace store_tests {
namespace {

constexpr const char* kUnsealPrefix = "凭据解密失败（";
constexpr const char* kUnsealSuffix = "）—— 可能换过系统用户，或用户配置目录里的密钥文件（com.vorelin.app/secret.key）丢失或已更换";

bool is_unseal_failure(const vorelin::Result<std::string>& r) {
  return !r && r.error().starts_with(kUnsealPrefix) && r.error().ends_with(kUnsealSuffix);
}

class Secrets : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    const char* v = std::getenv("XDG_CONFIG_HOME");
    saved_config_ = v ? std::optional<std::string>(v) : std::nullopt;
    use_config(root() / "config");
  }
  void TearDown() override {
    if (saved_config_)
      ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    StoreHome::TearDown();
  }
  void use_config(const fs::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  fs::path key_file() const { return root() / "config" / "com.vorelin.app" / "secret.key"; }
  std::string seal(const std::string& plain) {
    auto r = store::zq_secret_seal(plain);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }

 private:
  std::optional<std::string> saved_config_;
};

TEST_F(Secrets, AnyTextSurvivesASealAndUnseal) {
  const std::string texts[] = {
      "k",
      R"({"translateConfig.engines.1.providers.deepl.apiKey":"sk-12345","backendConfig.account.token":"t"})",
      "密钥：中文与全角空格\u3000",
      "\U0001F511 outside the BMP: \U0001F600\U00020000",
      std::string("nul\0inside", 10),
      std::string(100000, 'x'),
  };
  for (auto& text : texts) {
    std::string sealed = seal(text);
    auto blob = vorelin::base64_decode(sealed);  // canonical Base64
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->size(), 1 + 12 + text.size() + 16);
    if (text.size() >= 4) {
      EXPECT_EQ(blob->find(text), std::string::npos);
    }
    auto back = store::zq_secret_unseal(sealed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(Secrets, EmptyStaysEmptyWithoutAKey) {
  EXPECT_EQ(*store::zq_secret_seal(""), "");
  EXPECT_EQ(*store::zq_secret_unseal(""), "");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(Secrets, TwoSealsOfOneTextDiffer) {
  std::string a = seal("same"), b = seal("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(*store::zq_secret_unseal(a), "same");
  EXPECT_EQ(*store::zq_secret_unseal(b), "same");
}

TEST_F(Secrets, TheKeyIsPrivateAndOutsideTheDataDirectory) {
  fs::path d = make_data();
  seal("x");
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing in the base or data directory holds the key's bytes.
  std::string key = read_text(key_file());
  for (auto& e : fs::recursive_directory_iterator(base())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_text(e.path()).find(key), std::string::npos) << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(d / "secret.key"));
  // Later seals use the same key.
  std::string sealed = seal("y");
  EXPECT_EQ(read_text(key_file()), key);
  EXPECT_EQ(*store::zq_secret_unseal(sealed), "y");
}

TEST_F(Secrets, TamperedTextsFailWithTheUnsealMessage) {
  std::string blob = *vorelin::base64_decode(seal("a secret"));
  // The format byte, the nonce, the ciphertext and the tag: a changed bit
  // anywhere is caught.
  for (size_t at : {size_t{0}, size_t{1}, size_t{13}, blob.size() - 1}) {
    std::string bad = blob;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal(vorelin::base64_encode(bad)))) << at;
  }
  EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal(vorelin::base64_encode(blob.substr(0, 28)))));
  EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal(vorelin::base64_encode(blob + "x"))));
  // Valid Base64 that was never sealed.
  EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal("aGVsbG8=")));
}

TEST_F(Secrets, NonCanonicalBase64IsADecodeFailure) {
  std::string sealed = seal("pad me");  // 1 + 12 + 6 + 16 = 35 bytes: one "=" of padding
  ASSERT_TRUE(sealed.ends_with("="));
  auto r = store::zq_secret_unseal(sealed.substr(0, sealed.size() - 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("base64 解码失败: ")) << r.error();
  EXPECT_FALSE(store::zq_secret_unseal(" " + sealed));
}

TEST_F(Secrets, AForeignOrLostKeyCannotUnsealAndNoKeyIsMadeUp) {
  std::string sealed = seal("mine");
  // Another user's key (another configuration folder with a key of its own).
  use_config(root() / "other-config");
  seal("theirs");
  EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal(sealed)));
  // A folder with no key at all: the unseal fails and makes no key.
  use_config(root() / "empty-config");
  auto r = store::zq_secret_unseal(sealed);
  EXPECT_TRUE(is_unseal_failure(r)) << (r ? *r : r.error());
  EXPECT_FALSE(fs::exists(root() / "empty-config"));
  // The right key opens it again.
  use_config(root() / "config");
  EXPECT_EQ(*store::zq_secret_unseal(sealed), "mine");
}

// Seals raw bytes with the user's key in the stored format (format byte,
// nonce, ciphertext, tag; the context as associated data), as only a
// holder of the key could.
std::string seal_raw(const std::string& key, const std::string& bytes) {
  const std::string context = "com.vorelin.app/secrets/1";
  std::string out(1 + 12 + bytes.size() + 16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = 1;
  for (int i = 0; i < 12; ++i) p[1 + i] = static_cast<unsigned char>(i);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), p + 1);
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()), int(context.size()));
  EVP_EncryptUpdate(c, p + 13, &len, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  EVP_EncryptFinal_ex(c, p + 13 + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, p + 13 + bytes.size());
  EVP_CIPHER_CTX_free(c);
  return vorelin::base64_encode(out);
}

TEST_F(Secrets, OpenedBytesThatAreNotUtf8AreRefused) {
  seal("make the key");
  std::string key = read_text(key_file());
  EXPECT_EQ(*store::zq_secret_unseal(seal_raw(key, "ok 中")), "ok 中");  // the format is what the test says
  auto r = store::zq_secret_unseal(seal_raw(key, "ab\xe4\xb8"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "凭据解密的不是合法 UTF-8: 第 2 字节起的字节序列无效");
}

TEST_F(Secrets, ADamagedKeyIsNeverReplaced) {
  write_text(key_file(), "short");
  auto sealed = store::zq_secret_seal("x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "凭据加密失败（密钥文件 " + key_file().string() + " 已损坏）");
  EXPECT_EQ(read_text(key_file()), "short");
  EXPECT_TRUE(is_unseal_failure(store::zq_secret_unseal("aGVsbG8=")));
  // A link in the key's place is not followed.
  fs::remove(key_file());
  write_text(root() / "elsewhere", std::string(32, 'k'));
  fs::create_symlink(root() / "elsewhere", key_file());
  EXPECT_FALSE(store::zq_secret_seal("x"));
}

}  // namespace
}  // namespace store_tests
