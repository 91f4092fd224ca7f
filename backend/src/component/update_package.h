// The update installer the main page downloads: stored in one fixed file of
// the data directory's "updates" folder, chunk by chunk, and started only
// after its SHA-256 and the Ed25519 signature over that hash have been
// checked. The file that runs is never the stored one: the stored file is
// opened once, copied while it is hashed into a fresh folder of mode 0700,
// and the copy is what the checks judge and what starts, so nothing can
// change the bytes between the check and the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace component {

namespace fs = std::filesystem;

inline constexpr const char* kUpdateInstallerName = "vorelin-notes-update.run";
inline constexpr const char* kUpdateRunPrefix = "run-";

// updates/vorelin-notes-update.run in the data directory; the folder is made
// when missing ("创建更新目录失败: {}").
vorelin::Result<fs::path> update_package_path();

// A verified copy of the installer, ready to start.
struct VerifiedInstaller {
  fs::path program;  // the copy, mode 0700, alone in `folder`
  fs::path folder;   // updates/run-XXXXXX, mode 0700
  std::string sha256;
};

// The checks before an installation, in order: the stored file is a regular
// file; `sha256` and `sig` (trimmed; the hash in any letter case) are both
// given, before anything is read; the copy's hash equals `sha256`; the key
// and the signature decode to 32 and 64 bytes; the signature is valid for the
// hash's 64 lowercase hex characters under `public_key_base64`. Any refusal
// leaves the stored file as it was and no copy behind.
vorelin::Result<VerifiedInstaller> verify_update_package(const std::optional<std::string>& sha256,
                                                         const std::optional<std::string>& sig,
                                                         const std::string& public_key_base64);

// Starts the verified copy with "/S" "/R" "/NS": its own session, stdin on
// /dev/null, no other descriptor of ours. Answers its process id.
vorelin::Result<int> start_update_installer(const VerifiedInstaller& installer);

// One line "<ms>\tapply verified sha256=<hash> path=<path>" appended to
// logs/update.log in the data directory; failures are ignored.
void log_update_apply(const VerifiedInstaller& installer);

// Commands.
vorelin::Result<uint64_t> zq_update_write_chunk(uint32_t index, const std::string& data);
// Never fails: 0 without an installer.
uint64_t zq_update_package_size();
// Deletes the stored installer and the copies earlier installations ran.
vorelin::Result<void> zq_update_discard();
// Verifies, logs, starts the installer and ends the program with code 0
// 120 ms later (tray removed, child processes stopped). Answers only a
// refusal; an installer refused by its checks is deleted with it (an
// installer that passed them but could not start is kept).
vorelin::Result<void> zq_update_apply(const std::optional<std::string>& sha256, const std::optional<std::string>& sig);

}  // namespace component
