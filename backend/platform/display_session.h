// What kind of desktop session the program runs in. The program is an X11
// client: in an X11 session it may grab keys and read the screen, but in a
// Wayland session (GNOME's default on Debian 12) it runs through XWayland, and
// there the compositor keeps other programs' keys and pixels from it. The
// global hotkeys, screen capture and OCR, real-time translation, ghost drop
// and replace-in-place then reach only other XWayland windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct DisplaySession {
  bool wayland = false;   // the desktop is a Wayland session
  bool xwayland = false;  // our X server is XWayland
  bool operator==(const DisplaySession&) const = default;
};

// From the session's facts: $XDG_SESSION_TYPE, $WAYLAND_DISPLAY and whether
// the X server offers the XWAYLAND extension. Any one of a "wayland" session
// type, a Wayland display or an XWayland server makes a Wayland session; an
// explicit "x11" session type with no Wayland display and a plain X server
// does not. Case and surrounding blanks of the session type do not matter.
DisplaySession classify_display_session(std::string_view session_type, std::string_view wayland_display,
                                        bool xwayland_server);

// The session of this process: the environment, and one question to the X
// server named by $DISPLAY. Any thread; a round trip to the display.
DisplaySession display_session();

// Makes GTK open the X display even in a Wayland session: GDK_BACKEND=x11 in
// this process's environment, which the web processes inherit. Call it before
// the toolkit starts, on the main thread, once.
void use_x11_toolkit();

// The session's own GDK_BACKEND from before use_x11_toolkit() (nothing when it
// was unset), for the programs we open for the user: they keep the session's
// choice.
const std::optional<std::string>& session_toolkit_backend();

}  // namespace platform
