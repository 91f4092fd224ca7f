// Notices of the flows that act in other applications (a translation
// replaced in place, a selection that could not be read): the main window
// shows them at its foot, and when the user is not looking at the main window
// they also go to the desktop's notification service, titled "Vorelin".
#pragma once

#include <optional>
#include <string>

#include "host/host.h"

namespace shell {

// Whether the user would miss a notice shown in the main window: it is not
// on the screen, minimised, or another window has the focus. Unknown states
// count as missed.
bool notice_needs_desktop(std::optional<bool> visible, std::optional<bool> minimized, std::optional<bool> active);

// Command: `text` to the desktop's notification service when the main window
// would not show it to the user; answers "desktop" when it was sent there,
// "window" when the main window's own notice is enough or the service was
// not there (a line on stderr says why).
std::string zq_desktop_notice(const host::App& app, const std::string& text);

}  // namespace shell
