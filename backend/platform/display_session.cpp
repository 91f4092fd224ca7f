/*
 * Decides the session kind from two environment variables and one question to the X server, with
 * the decision itself kept in a function that touches neither. Forcing the toolkit onto X11 first
 * stores the previous GDK_BACKEND, which is later handed out for programs started on the user's
 * behalf.
 */
#include "platform/display_session.h"

#include <X11/Xlib.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace platform {

namespace {
// The result points into the caller's text, which must outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// XWayland announces itself with its own protocol extension.
bool x_server_is_xwayland() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int opcode = 0, event = 0, error = 0;
  bool found = XQueryExtension(d, "XWAYLAND", &opcode, &event, &error);
  XCloseDisplay(d);
  return found;
}

// The session's GDK_BACKEND: written once by use_x11_toolkit() before the
// toolkit starts, read afterwards by whoever opens a program for the user.
std::optional<std::string>& saved_toolkit_backend() {
  static std::optional<std::string> v;
  return v;
}
}  // namespace

DisplaySession classify_display_session(std::string_view session_type, std::string_view wayland_display,
                                        bool xwayland_server) {
  DisplaySession s;
  s.xwayland = xwayland_server;
  // One sign is enough: session type " Wayland " with no display name and a plain X server still
  // counts, since blanks and case are dropped.
  s.wayland = xwayland_server || !trimmed(wayland_display).empty() ||
              equals_ignoring_case(trimmed(session_type), "wayland");
  return s;
}

void use_x11_toolkit() {
  const char* before = std::getenv("GDK_BACKEND");
  // Copied before setenv, which may invalidate the pointer getenv returned. A second call would
  // store "x11" as the session's choice.
  if (before) saved_toolkit_backend() = std::string(before);
  setenv("GDK_BACKEND", "x11", 1);
}

const std::optional<std::string>& session_toolkit_backend() { return saved_toolkit_backend(); }

DisplaySession display_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A string_view cannot be built from a null pointer, so unset variables go in as empty text.
  return classify_display_session(type ? type : "", wayland ? wayland : "", x_server_is_xwayland());
}

}  // namespace platform
