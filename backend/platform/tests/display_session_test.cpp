#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/display_session.h"

TEST(DisplaySession, ClassifiesTheSessionFacts) {
  struct Case {
    const char* type;
    const char* wayland_display;
    bool xwayland_server;
    bool wayland;
  };
  const Case cases[] = {
      {"x11", "", false, false},          // a plain X11 session
      {"", "", false, false},             // nothing known: an X server of its own (Xvfb, ssh -X)
      {"tty", "", false, false},          // started from a console onto some X server
      {"wayland", "wayland-0", false, true},
      {"wayland", "", false, true},       // the display's variable dropped on the way
      {"", "wayland-0", false, true},     // no session type, a Wayland display
      {"x11", "wayland-1", false, true},  // a Wayland display wins over a stale session type
      {" Wayland\n", "", false, true},    // case and blanks do not matter
      {"x11", "", true, true},            // the X server itself is XWayland
      {"", "   ", false, false},          // a blank display is no display
      {"waylandx", "", false, false},
  };
  for (const auto& c : cases) {
    auto s = platform::classify_display_session(c.type, c.wayland_display, c.xwayland_server);
    EXPECT_EQ(s.wayland, c.wayland) << "type '" << c.type << "', display '" << c.wayland_display << "'";
    EXPECT_EQ(s.xwayland, c.xwayland_server) << "type '" << c.type << "'";
  }
}

TEST(DisplaySession, TheToolkitOpensX11AndTheSessionsChoiceIsKept) {
  const char* saved = std::getenv("GDK_BACKEND");
  std::string keep = saved ? saved : "";
  ::setenv("GDK_BACKEND", "wayland,x11", 1);
  platform::use_x11_toolkit();
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
  ASSERT_TRUE(platform::session_toolkit_backend().has_value());
  EXPECT_EQ(*platform::session_toolkit_backend(), "wayland,x11");
  if (saved)
    ::setenv("GDK_BACKEND", keep.c_str(), 1);
  else
    ::unsetenv("GDK_BACKEND");
}
