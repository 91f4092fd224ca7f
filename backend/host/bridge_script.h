// The script the host injects at document start into the top frame of our
// own pages: the invoke bridge and the event interface.
#pragma once

#include <string>

namespace host {
std::string bridge_script(const std::string& key, const std::string& label);
}  // namespace host
