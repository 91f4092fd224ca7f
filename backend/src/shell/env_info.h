// What the main page cannot learn by itself about where it runs: the
// system, the desktop, the web engine's version, the window's display
// scale and the processors the program may use. The page's environment probe and diagnostics read them.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "host/host.h"

namespace shell {

struct EnvInfo {
  std::optional<std::string> system;   // "Debian GNU/Linux 12 (bookworm)"
  std::optional<std::string> kernel;   // "6.1.0-18-amd64"
  std::optional<std::string> arch;     // "x64", "arm64", "x86", else the machine name
  std::optional<std::string> desktop;  // "XFCE", "GNOME", …
  std::optional<std::string> session;  // "x11", "wayland", …
  std::string webkit;                  // "2.50.1"
  std::string gtk;                     // "3.24.38"
  std::optional<double> scale;         // the calling window's scale factor
  std::optional<int> processors;       // processors the program may run on (its affinity)
};
vorelin::Json to_reply(const EnvInfo& info);

// The machine name of uname in the page's words.
std::string arch_word(const std::string& machine);

// Command: the facts above for the calling window. Never fails; an unknown
// fact is null.
EnvInfo zq_env_info(host::Window window);

}  // namespace shell
