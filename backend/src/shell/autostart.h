// Start with the session: the XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/Vorelin.desktop" starts the program with
// "--autostart", which keeps it in the tray. The page re-applies its setting
// at every start, so a moved program corrects its entry by itself.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace shell {

namespace fs = std::filesystem;

inline constexpr const char* kAutostartEntry = "Vorelin.desktop";
inline constexpr const char* kLegacyAutostartEntry = "Orbisk.desktop";

// "$XDG_CONFIG_HOME/autostart" (else ~/.config/autostart).
vorelin::Result<fs::path> autostart_dir();

// The Exec value that starts `exe` with "--autostart", quoted and escaped by
// the Desktop Entry rules.
std::string autostart_exec_value(const fs::path& exe);
// The whole entry for `exe`.
std::string autostart_entry_text(const fs::path& exe);

// Writes (or removes) the entry for the given executable; the legacy entry
// is always removed.
vorelin::Result<void> set_autostart(bool enabled, const fs::path& exe);

// Command: writes or removes the entry for the running executable.
vorelin::Result<void> zq_set_autostart(bool enabled);

}  // namespace shell
