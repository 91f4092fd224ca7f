// Ed25519 key pairs made for one test, and signatures made with them.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace testing_support {

// Both members hold raw key bytes, 32 each, so callers encode them to Base64 themselves where text
// is needed.
struct KeyPair {
  std::string public_key, private_key;
};

inline KeyPair make_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  KeyPair kp;
  size_t n = 32;
  kp.public_key.resize(32);
  kp.private_key.resize(32);
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(kp.public_key.data()), &n);
  // The call above wrote the length it produced into n, so the buffer size is set again before n
  // is handed over for the private key.
  n = 32;
  EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(kp.private_key.data()), &n);
  EVP_PKEY_free(k);
  return kp;
}

// Ed25519 does its own hashing, so the digest type given to EVP_DigestSignInit is null and the
// whole message goes in with one call. The result is 64 raw bytes.
inline std::string sign(const KeyPair& kp, const std::string& message) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(kp.private_key.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  std::string sig(64, '\0');
  size_t n = 64;
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return sig;
}

}  // namespace testing_support
