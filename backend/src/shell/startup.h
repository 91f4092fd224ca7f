// Process-wide state settled by main before the application is built.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace shell {

// Set by main when the command line carries "--autostart"; read by the
// start fallback and zq_window_ready, which then keep `main` hidden.
inline std::atomic<bool> launched_by_autostart{false};

// Whether "--autostart" appears among the arguments (exactly, case-sensitive).
bool has_autostart_flag(const std::vector<std::string>& args);

// Copies a folder tree; links to folders are copied as links, not entered.
// `failure`, when given, receives the system error of a failed copy.
vorelin::Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst,
                                         std::error_code* failure = nullptr);

// Moves the old identifier's backups into the base directory when it has none.
void migrate_legacy_backups(const std::filesystem::path& base);

int run_main(int argc, char** argv);

}  // namespace shell
