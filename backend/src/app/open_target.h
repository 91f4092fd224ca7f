// Opening a web address, a folder or a file with the system's handler (the
// links of nodes, the logs folder). Nothing here ever runs a program: files
// that are programs, scripts, installers or desktop entries are refused.
#pragma once

#include <string>

#include "common/result.h"

namespace app {

// The URI handed to the system for a target that passes the rules, or the
// refusal's text. Reads the file system (existence, kind, execute bits,
// content type) on the resolved target.
vorelin::Result<std::string> open_target_uri(const std::string& kind, const std::string& target);

// Command (async): checks the target, then hands it to GIO's default handler.
vorelin::Result<void> zq_open_target(const std::string& kind, const std::string& target);

}  // namespace app
