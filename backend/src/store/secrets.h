// Sealed secrets: the pages' credentials are sealed before they reach the
// disk. Sealing is AES-256-GCM with a random 256-bit key of this user, kept
// in a mode-0600 file under $XDG_CONFIG_HOME/com.vorelin.app/ and never in
// the data directory, so that a copied or moved data directory carries no
// way to open its secrets.
//
// A sealed text is the standard Base64 of: a format byte (1), a 12-byte
// nonce, the ciphertext and the 16-byte authentication tag.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace store {

// "<config dir>/com.vorelin.app/secret.key"; nothing without a home.
std::optional<std::filesystem::path> secret_key_path();

vorelin::Result<std::string> zq_secret_seal(const std::string& plain);
vorelin::Result<std::string> zq_secret_unseal(const std::string& sealed);

}  // namespace store
