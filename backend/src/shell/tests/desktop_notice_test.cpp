#include "shell/desktop_notice.h"

#include <gtest/gtest.h>

// A notice in the main window reaches the user only when the window is on
// the screen, not minimised and holding the focus.
TEST(DesktopNotice, GoesToTheDesktopUnlessTheMainWindowIsInFront) {
  struct Case {
    std::optional<bool> visible, minimized, active;
    bool desktop;
  } cases[] = {
      {true, false, true, false},                        // in front
      {false, false, false, true},                       // hidden in the tray
      {true, true, false, true},                         // minimised
      {true, false, false, true},                        // behind the other application
      {std::nullopt, std::nullopt, std::nullopt, true},  // no main window
      {true, false, std::nullopt, true},                 // focus unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::notice_needs_desktop(c.visible, c.minimized, c.active), c.desktop) << "case " << (&c - cases);
}
