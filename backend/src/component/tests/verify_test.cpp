// SHA-256 of bytes and files, Ed25519 signatures, and where the update key
// comes from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.h"
#include "component/verify.h"
#include "ed25519_keys.h"
#include "temp_dir.h"

using namespace testing_support;

TEST(Sha256, KnownAnswersForBytesAndFilesAcrossTheBlockSize) {
  EXPECT_EQ(component::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(component::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir t;
  // one byte less than, exactly and one byte more than the 8 MiB read block
  for (size_t n : {size_t(8388607), size_t(8388608), size_t(8388609)}) {
    std::string bytes(n, '\0');
    // The pattern repeats every 251 bytes, which does not divide the block size: 8388608 leaves a
    // remainder of 188. A block hashed twice, dropped or out of place therefore changes the
    // digest.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_text(t / "f.bin", bytes);
    auto h = component::file_sha256_hex(t / "f.bin");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(*h, component::sha256_hex(bytes)) << n;
  }
  auto missing = component::file_sha256_hex(t / "none.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取组件包失败: ")) << missing.error();
  // The caller supplies the wording, one template for a failed open and one for a failed read. A
  // missing file fails at open, so the first is used.
  auto update = component::sha256_file_hex(t / "none.bin", {"打开更新包失败: {}", "读取更新包失败: {}"});
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("打开更新包失败: ")) << update.error();
}


TEST(Ed25519, AcceptsOnlyTheSignersSignatureOfTheSameMessage) {
  KeyPair kp = make_key(), other = make_key();
  std::string digest = component::sha256_hex("installer bytes");
  std::string sig = sign(kp, digest);
  std::string flipped = sig;
  // Flipping one bit keeps the length at 64, so the signature passes the length check and has to
  // fail in the verification itself.
  flipped[10] ^= 1;
  struct Case {
    const char* what;
    std::string key, message, signature;
    bool valid;
  } cases[] = {
      {"the signed digest", kp.public_key, digest, sig, true},
      {"another digest", kp.public_key, component::sha256_hex("other bytes"), sig, false},
      {"a flipped bit", kp.public_key, digest, flipped, false},
      {"another key", other.public_key, digest, sig, false},
  };
  for (auto& c : cases) {
    auto r = component::ed25519_verify(c.key, c.message, c.signature);
    // A signature that does not match is an answer of false, not an error. Errors are what the two
    // wrong lengths below give: a key of 31 bytes and a signature of 64 + 1 = 65.
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.valid) << c.what;
  }
  EXPECT_EQ(component::ed25519_verify(kp.public_key.substr(0, 31), digest, sig).error(), "内置公钥长度异常（31 字节）");
  EXPECT_EQ(component::ed25519_verify(kp.public_key, digest, sig + "x").error(), "签名长度异常（65 字节）");
}

TEST(Ed25519, TheTestKeyCountsOnlyUnderTheTestControlChannel) {
  auto builtin = vorelin::base64_decode(component::update_public_key_base64());
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->size(), 32u);
  std::string test_key = vorelin::base64_encode(make_key().public_key);
  // If the two keys were equal, the comparisons below would prove nothing.
  ASSERT_NE(test_key, component::update_public_key_base64());

  unsetenv("VORELIN_TEST_CONTROL");
  setenv("VORELIN_TEST_SIGNING_KEY", test_key.c_str(), 1);
  // The signing key is set but the control variable is not, so the built-in key must still be the
  // answer.
  EXPECT_NE(component::update_public_key_base64(), test_key);
  setenv("VORELIN_TEST_CONTROL", "/tmp/control.sock", 1);
  EXPECT_EQ(component::update_public_key_base64(), test_key);
  // The environment belongs to the whole process, so both variables are removed again or later
  // tests would see the test key.
  unsetenv("VORELIN_TEST_CONTROL");
  unsetenv("VORELIN_TEST_SIGNING_KEY");
}
