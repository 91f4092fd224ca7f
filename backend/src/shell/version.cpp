/*
 * Answers the version command with kVersion and ignores the app handle.
 */
#include "shell/version.h"

#include "shell/config.h"

namespace shell {
std::string zq_app_version(host::App) { return kVersion; }
}  // namespace shell
