// window.log: one tab-separated line per close step, beside the default
// data directory whatever data directory the user chose.
#include <gtest/gtest.h>

#include <regex>

#include "ipc/flags.h"
#include "shell/window_log.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

TEST(WindowLog, LinesGoBesideTheDefaultDataDirectoryWithTheClosePreferences) {
  testing_support::TempBase t;
  // A custom data directory elsewhere does not move the log.
  testing_support::write_text(t.base() / "zq_config.json",
                              vorelin::Json({{"dataDir", (t.path() / "elsewhere" / "Vorelin").string()}}).dump());
  ipc::close_to_tray.store(true);
  ipc::close_to_tray_asked.store(false);
  shell::log_window_event("wm-close", "ask-first", "");
  ipc::close_to_tray.store(false);
  ipc::close_to_tray_asked.store(true);
  shell::log_window_event("titlebar-x", "exit-asked", "细节 with\ttab");
  ipc::close_to_tray.store(true);
  ipc::close_to_tray_asked.store(false);

  std::string text = testing_support::read_text(t.data_dir() / "logs" / "window.log");
  std::regex lines(
      "(\\d{13})\tentry=wm-close\tbranch=ask-first\tcloseToTray=true\tasked=false\t\n"
      "(\\d{13})\tentry=titlebar-x\tbranch=exit-asked\tcloseToTray=false\tasked=true\t细节 with\ttab\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
}
