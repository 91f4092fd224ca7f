// "window.log": one tab-separated line per step of the window-close handling
// and per start of a drag-out, beside the default data directory.
#pragma once

#include <string_view>

namespace shell {

void log_window_event(std::string_view entry, std::string_view branch, std::string_view detail);

}  // namespace shell
