// The autostart entry: its Exec line read back by GLib's own parsers, its
// writing and removal, the legacy entry, and failures that must be reported.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "shell/autostart.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

namespace {

// The command line a session would run for the entry: the key file's string
// unescaping, field codes ("%%" is the only one we write), then the
// Exec quoting, both as GLib implements them.
std::optional<std::vector<std::string>> exec_argv(const std::string& entry_text) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  if (g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string line = exec;
      g_free(exec);
      // Searching on from one past the kept sign stops it from pairing again: "%%%%" becomes "%%%"
      // at position 0, then "%%" at position 1, and no further pair is found.
      for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
      int argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
        // The words are copied into strings here, before g_strfreev releases the array they came
        // from.
        out.emplace(argv, argv + argc);
        g_strfreev(argv);
      }
    }
  }
  g_key_file_free(kf);
  // Still empty when loading, the key lookup or the parsing failed; the key file is freed on each
  // of these paths.
  return out;
}

// Points XDG_CONFIG_HOME at a temporary folder for each test, so that entries are written and
// removed there instead of in the user's own autostart folder. The variable belongs to the whole
// process, so it has to be put back afterwards.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the setenv below may invalidate the pointer from getenv. nullopt
    // keeps "was unset" apart from "was empty", and TearDown restores each as it was.
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (t.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path dir() const { return t.path() / "config" / "autostart"; }
  fs::path entry() const { return dir() / "Vorelin.desktop"; }
  fs::path legacy() const { return dir() / "Orbisk.desktop"; }

  testing_support::TempDir t;
  std::optional<std::string> saved_;
};

TEST(AutostartExec, EveryPathReadsBackAsOneArgumentFollowedByTheFlag) {
  // Each path holds characters that are special to one of the layers: blanks, quotes, dollar,
  // backtick and backslash for the quoting, the percent sign for field codes, tab and line breaks
  // for the key file.
  const std::string paths[] = {
      "/opt/Vorelin/vorelin",
      "/home/u/my apps/vorelin",
      "/tmp/a \"quoted\" b/vorelin",
      "/tmp/it's $HOME `x` \\back\\\\/100% done/vorelin",
      "/tmp/tab\there/new\nline/cr\r/vorelin",
      "/tmp/中文 路径 (x86)/&;|<>~*?#=/vorelin",
  };
  for (auto& p : paths) {
    std::string text = shell::autostart_entry_text(p);
    auto argv = exec_argv(text);
    ASSERT_TRUE(argv) << text;
    // Comparing the whole vector catches both kinds of damage: an unquoted blank would split the
    // path into more arguments, and a lost escape would change its text.
    EXPECT_EQ(*argv, (std::vector<std::string>{p, "--autostart"})) << text;
    EXPECT_TRUE(shell::autostart_exec_value(p).ends_with(" --autostart"));
  }
  // The form a reader sees for a path with blanks and a quote.
  EXPECT_EQ(shell::autostart_exec_value("/a b/x\"y/vorelin"), R"("/a b/x\\"y/vorelin" --autostart)");
}

TEST_F(Autostart, EnablingWritesOneEntryAndRemovesTheLegacyOne) {
  write_text(legacy(), "[Desktop Entry]\nExec=old\n");
  write_text(dir() / "other.desktop", "someone else's");
  ASSERT_TRUE(shell::set_autostart(true, "/old place/vorelin"));
  // The second call must replace the first entry, which the Exec comparison below proves by
  // expecting only the new path.
  ASSERT_TRUE(shell::set_autostart(true, "/new place/vorelin"));  // a moved program corrects its entry
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(read_text(dir() / "other.desktop"), "someone else's");
  std::string text = read_text(entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nName=Vorelin\n"), std::string::npos);
  EXPECT_EQ(*exec_argv(text), (std::vector<std::string>{"/new place/vorelin", "--autostart"}));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir())) entries += e.path().extension() == ".desktop";
  // The two are Vorelin.desktop and other.desktop; a leftover legacy entry or a second one under a
  // new name would make it 3.
  EXPECT_EQ(entries, 2u);
}

TEST_F(Autostart, DisablingRemovesBothEntriesAndMissingOnesAreFine) {
  // Disabling works with an empty program path, and here even the autostart folder does not exist
  // yet.
  EXPECT_TRUE(shell::set_autostart(false, {}));  // nothing there at all
  ASSERT_TRUE(shell::set_autostart(true, "/x/vorelin"));
  write_text(legacy(), "");
  EXPECT_TRUE(shell::zq_set_autostart(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(legacy()));
  // Repeated after both entries are gone: disabling twice is a success, not a missing-file error.
  EXPECT_TRUE(shell::zq_set_autostart(false));
}

TEST_F(Autostart, AFailedRemovalOrWriteIsAFailure) {
  // A folder under the entry's own name makes unlink fail with EISDIR, number 21 on Linux, which
  // is the reason expected in the message below.
  fs::create_directories(entry() / "inside");  // cannot be removed as a file
  auto removed = shell::zq_set_autostart(false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "删除开机启动项失败：Is a directory (os error 21)");

  fs::remove_all(dir());
  // With a plain file under the folder's name, no entry can be created inside it. Only the start
  // of the message is compared, so the system's reason may vary.
  write_text(dir(), "a file where the folder belongs");
  auto written = shell::set_autostart(true, "/x/vorelin");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("写入开机启动项失败：")) << written.error();
}

TEST_F(Autostart, TheCommandNamesTheRunningProgram) {
  ASSERT_TRUE(shell::zq_set_autostart(true));
  auto argv = exec_argv(read_text(entry()));
  ASSERT_TRUE(argv);
  // /proc/self/exe links to the running binary, which here is the test program, so the expected
  // path is read at run time.
  EXPECT_EQ(*argv, (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--autostart"}));
}

}  // namespace
