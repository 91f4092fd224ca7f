// The window-event callback's bookkeeping of dropped files, and main's
// command-line and folder steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/events.h"
#include "shell/startup.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates parallel test runs and the object's address separates folders alive
    // at the same time in one run.
    path = fs::temp_directory_path() / ("vorelin-shell-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The parent folders come first because ofstream does not create them. The stream is a temporary,
// so the file is written and closed when the statement ends.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

host::WindowEvent drag(host::WindowEventKind kind, std::vector<std::string> paths = {}) {
  return host::WindowEvent{kind, std::move(paths), nullptr};
}

// A list without a value reads as empty here, so the tests do not tell the two apart.
std::vector<fs::path> dropped() { return shell::dropped_paths.get().value_or(std::vector<fs::path>{}); }

}  // namespace

TEST(DroppedPaths, DropKeepsCanonicalExistingPathsInOrder) {
  TempDir t;
  touch(t.path / "a.txt");
  touch(t.path / "b.txt");
  fs::create_symlink(t.path / "b.txt", t.path / "link-to-b");
  host::Window w("quick-capture");  // any window counts, not only main
  auto ev = drag(host::WindowEventKind::DragDrop, {(t.path / "sub" / ".." / "a.txt").string(),
                                                   (t.path / "gone.txt").string(), (t.path / "link-to-b").string()});
  // The system resolves "sub/.." through the real folder, so "sub" has to exist before the event
  // is handled; otherwise a.txt would be left out like gone.txt.
  fs::create_directories(t.path / "sub");
  shell::on_window_event(w, ev);
  auto got = dropped();
  // Three paths were dropped and gone.txt does not exist, which leaves two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], fs::canonical(t.path / "a.txt"));
  EXPECT_EQ(got[1], fs::canonical(t.path / "b.txt"));  // a link is stored as its target
}

TEST(DroppedPaths, HoverAndCancelEmptyTheList) {
  TempDir t;
  touch(t.path / "a.txt");
  host::Window w("main");
  for (auto kind : {host::WindowEventKind::DragHover, host::WindowEventKind::DragCancel}) {
    // Each round fills the list again, so hover and cancel are each shown to empty it on their
    // own.
    auto drop = drag(host::WindowEventKind::DragDrop, {(t.path / "a.txt").string()});
    shell::on_window_event(w, drop);
    ASSERT_EQ(dropped().size(), 1u);
    // The event carries an existing path, which shows that the kind of event decides and not its
    // paths.
    auto ev = drag(kind, {(t.path / "a.txt").string()});
    shell::on_window_event(w, ev);
    EXPECT_TRUE(dropped().empty());
  }
}

TEST(Startup, AutostartFlagIsExact) {
  // The flag may stand anywhere among the arguments, but its case and its two dashes must match.
  EXPECT_TRUE(shell::has_autostart_flag({"--x", "--autostart", "y"}));
  EXPECT_FALSE(shell::has_autostart_flag({"--Autostart"}));
  EXPECT_FALSE(shell::has_autostart_flag({"-autostart"}));
  EXPECT_FALSE(shell::has_autostart_flag({"---autostart"}));
  EXPECT_FALSE(shell::has_autostart_flag({}));
}

TEST(Startup, LegacyBackupsMoveOnlyWhenOursAreMissing) {
  TempDir t;
  // The function is given only our folder; the older one is found as its sibling, so both need the
  // same parent here.
  fs::path base = t.path / "com.vorelin.app";
  fs::path old = t.path / "com.orbisk.app" / "backups";
  touch(old / "save.json", "old");
  shell::migrate_legacy_backups(base);
  EXPECT_TRUE(fs::exists(base / "backups" / "save.json"));
  EXPECT_FALSE(fs::exists(old));  // renamed, not copied

  touch(old / "other.json", "older");
  shell::migrate_legacy_backups(base);  // ours exist now: theirs stay untouched
  EXPECT_TRUE(fs::exists(old / "other.json"));
  EXPECT_FALSE(fs::exists(base / "backups" / "other.json"));
}

TEST(Startup, CopyDirRecursiveCopiesTreesAndKeepsLinksAsLinks) {
  TempDir t;
  touch(t.path / "src" / "a" / "b.txt", "b");
  touch(t.path / "outside" / "c.txt", "c");
  fs::create_directory_symlink(t.path / "outside", t.path / "src" / "dirlink");
  // A file already at the destination is overwritten: "stale" has to become "b".
  touch(t.path / "dst" / "a" / "b.txt", "stale");
  ASSERT_TRUE(shell::copy_dir_recursive(t.path / "src", t.path / "dst"));
  std::ifstream in(t.path / "dst" / "a" / "b.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "b");
  // The link is recreated and not followed, so the contents of "outside" are not copied into the
  // tree.
  EXPECT_TRUE(fs::is_symlink(t.path / "dst" / "dirlink"));
  EXPECT_FALSE(shell::copy_dir_recursive(t.path / "missing", t.path / "dst2"));
}
