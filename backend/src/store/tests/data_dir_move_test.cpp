// Moving the data directory: the refusals, a rename on one file system, a
// copy across file systems, and never touching what the user had at the
// target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "other_fs.h"
#include "store/backups.h"
#include "store/data_dir.h"
#include "store/data_dir_move.h"
#include "store_home.h"

namespace store_tests {
namespace {

// Every file below a folder with its content, "/" between parts.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A missing folder gives an empty map, so callers can compare trees without testing for
  // existence first.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    // Links are asked about first because is_regular_file and is_directory follow them:
    // link-to-save would otherwise be recorded with the content of the save. Folders get a
    // trailing "/" and an empty value, so an empty one such as blueprints/empty/ still counts.
    // Other kinds of entry, such as a pipe, are left out of the map.
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_text(e.path());
    else if (e.is_directory())
      out[rel + "/"] = "";
  }
  return out;
}

// Looks at the direct children of dir, not deeper. The iterator throws if dir is missing, so the
// caller has to pass a folder that exists.
bool has_temporaries(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp-")) return true;
  return false;
}

// Holds a small data folder with the shapes a move can lose: a non-ASCII name, an empty folder and
// a symbolic link. Tests compare against the snapshot in before, so whatever they add to d
// afterwards is not part of it.
class MoveDataDir : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    d = make_data();
    write_text(d / "main.json", R"({"nodes":[1]})");
    write_text(d / "manifest.json", R"({"formatVersion":1,"activeSave":"前言"})");
    write_text(d / "saves" / "前言.json", "save");
    write_text(d / "images" / "a.png", "png");
    fs::create_directories(d / "blueprints" / "empty");
    // The link target is relative to the data folder, so it still resolves after a move. The
    // snapshot stores the target text, which means a copy has to recreate the link as written.
    fs::create_symlink("saves/前言.json", d / "link-to-save");
    before = tree(d);
  }
  // An absent configuration reads as an empty string, which is how expect_unmoved tells that none
  // was written.
  std::string config() { return fs::exists(base() / "zq_config.json") ? read_text(base() / "zq_config.json") : ""; }
  // The data is where it was, and the configuration names nothing new.
  void expect_unmoved() {
    EXPECT_EQ(tree(d), before);
    EXPECT_EQ(config(), "");
  }
  // The data is at `n` alone, and the next resolution answers `n`.
  void expect_moved_to(const fs::path& n) {
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(config(), vorelin::Json({{"dataDir", n.string()}}).dump());
    // Asks for the data folder anew instead of using the reply of the move, so the written
    // configuration is what gets tested.
    auto info = store::zq_data_dir();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->path, n.string());
    EXPECT_EQ(info->source, "custom");
    EXPECT_EQ(info->location, n.parent_path().string());
  }
  fs::path d;
  std::map<std::string, std::string> before;
};

TEST_F(MoveDataDir, OnOneFileSystemTheFolderIsRenamed) {
  // The inode is noted before the move. A copy made while the old folder still exists would get
  // another number, so equality afterwards proves a rename.
  struct stat old_st {};
  ASSERT_EQ(::stat(d.c_str(), &old_st), 0);
  fs::path l = root() / "My Notes";
  // Blanks and an ideographic space surround the path and two separators end it; all of them must
  // go before "Vorelin" is appended. The folder "My Notes" does not exist yet, so the move has to
  // create it.
  auto r = store::zq_set_data_dir(" \u3000" + l.string() + "//  ");
  ASSERT_TRUE(r) << r.error();
  fs::path n = l / "Vorelin";
  EXPECT_EQ(tree(n), before);
  struct stat new_st {};
  ASSERT_EQ(::stat(n.c_str(), &new_st), 0);
  EXPECT_EQ(new_st.st_ino, old_st.st_ino);  // the same folder, renamed
  expect_moved_to(n);
  // Backups and the configuration stay in the base directory.
  EXPECT_EQ(store::zq_backup_get_dir()["path"], (base() / "backups").string());
}

TEST_F(MoveDataDir, RefusalsLeaveEverythingInPlace) {
  // Each obstacle gets its own folder under the root, so a case meets one reason for refusal. The
  // wal.jsonl is empty on purpose: its presence marks a data folder, not its content.
  fs::create_directories(root() / "link-target");
  fs::create_directory_symlink(base(), root() / "base-link");
  write_text(root() / "has-wal" / "wal.jsonl", "");
  write_text(root() / "a-file", "");
  write_text(root() / "file-at-n" / "Vorelin", "");
  write_text(root() / "data-at-n" / "Vorelin" / "saves" / "x.json", "theirs");
  write_text(root() / "manifest-at-n" / "Vorelin" / "manifest.json", "theirs");

  // The path goes in as typed, and the text is the full reply. "~" is not expanded and so counts
  // as relative. "x" in "./x/.." does not exist, so that form must be resolved without asking the
  // disk. Below a-file no folder can be made, because a parent is a regular file.
  const std::pair<std::string, std::string> cases[] = {
      {"", "路径必须为绝对路径"},
      {" \t ", "路径必须为绝对路径"},
      {"relative/notes", "路径必须为绝对路径"},
      {"~/notes", "路径必须为绝对路径"},
      {base().string(), "与当前存档位置相同"},
      {base().string() + "///", "与当前存档位置相同"},
      {(base() / "." / "x" / "..").string(), "与当前存档位置相同"},
      {(root() / "base-link").string(), "与当前存档位置相同"},  // the same folder through a link
      {d.string(), "目标位置不能位于当前存档目录内部"},
      {(d / "saves" / "deeper").string(), "目标位置不能位于当前存档目录内部"},
      {(root() / "has-wal").string(),
       "该位置本身已是一份存档目录，请改填它的上一级目录: " + (root() / "has-wal").string()},
      {(root() / "a-file").string(), "目标位置已存在同名文件: " + (root() / "a-file").string()},
      {(root() / "a-file" / "below").string(), "无法创建目标位置"},
      {(root() / "file-at-n").string(), "目标位置已存在同名文件: " + (root() / "file-at-n" / "Vorelin").string()},
      {(root() / "data-at-n").string(), "目标位置已存在存档目录: " + (root() / "data-at-n" / "Vorelin").string()},
      {(root() / "manifest-at-n").string(),
       "目标位置已存在存档目录: " + (root() / "manifest-at-n" / "Vorelin").string()},
  };
  for (auto& [path, text] : cases) {
    auto r = store::zq_set_data_dir(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), text) << path;
    // Checked inside the loop, so a refusal that moved or wrote something is caught at its own
    // case and not blamed on a later one.
    expect_unmoved();
  }
  EXPECT_EQ(read_text(root() / "data-at-n" / "Vorelin" / "saves" / "x.json"), "theirs");
}

TEST_F(MoveDataDir, AFolderWithoutWritePermissionIsRefused) {
  OtherFs ro;
  // The folder must be made while the file system still accepts writes; it serves the second half
  // of the test, where the target is already there.
  if (ro.available()) fs::create_directories(ro.dir() / "empty" / "Vorelin");
  if (!ro.available() || !ro.make_read_only())
    GTEST_SKIP() << "a read-only file system needs a tmpfs of our own (root)";
  // Two refusals with different texts: here "Vorelin" is missing and cannot be created, below it
  // exists but cannot be written to. A read-only mount refuses root as well, which permission bits
  // would not.
  auto missing_n = store::zq_set_data_dir(ro.dir().string());
  ASSERT_FALSE(missing_n);
  EXPECT_EQ(missing_n.error(), "无法创建目标位置");
  auto present_n = store::zq_set_data_dir((ro.dir() / "empty").string());
  ASSERT_FALSE(present_n);
  EXPECT_EQ(present_n.error(), "目标位置无写入权限");
  expect_unmoved();
}

TEST_F(MoveDataDir, AnExistingFolderReceivesTheDataBesideTheUsersFiles) {
  fs::path n = root() / "Notes" / "Vorelin";
  write_text(n / "readme.txt", "mine");
  write_text(n / "photos" / "p.jpg", "jpg");
  // An existing "Vorelin" without any data marker is accepted as the target, and the entries are
  // put in beside what it holds.
  ASSERT_TRUE(store::zq_set_data_dir((root() / "Notes").string()));
  auto after = tree(n);
  EXPECT_EQ(after["readme.txt"], "mine");
  EXPECT_EQ(after["photos/p.jpg"], "jpg");
  for (auto& [rel, content] : before) EXPECT_EQ(after[rel], content) << rel;
  // The three extra entries are readme.txt, photos/ and photos/p.jpg.
  EXPECT_EQ(after.size(), before.size() + 3);
  expect_moved_to(n);
}

TEST_F(MoveDataDir, ANameTakenInTheTargetStopsTheMoveBeforeAnythingMoves) {
  fs::path n = root() / "Notes" / "Vorelin";
  write_text(n / "images" / "a.png", "the user's own picture");
  auto r = store::zq_set_data_dir((root() / "Notes").string());
  ASSERT_FALSE(r);
  // The clash is reported for the folder images, not for a.png inside it: top-level entries are
  // moved whole and a folder of the same name is not merged. 17 is the number Linux gives to "File
  // exists".
  EXPECT_EQ(r.error(),
            "迁移目录失败(os 17): 目标位置已有同名项 " + (n / "images").string() + ": File exists (os error 17)");
  EXPECT_EQ(read_text(n / "images" / "a.png"), "the user's own picture");
  // The two entries are images/ and images/a.png, so main.json and the rest were not brought over
  // before the clash was found.
  EXPECT_EQ(tree(n).size(), 2u);
  expect_unmoved();
}

TEST_F(MoveDataDir, AConfigurationThatCannotBeWrittenTakesTheMoveBack) {
  // A folder with content where the configuration file belongs: it can
  // neither be read nor replaced.
  write_text(base() / "zq_config.json" / "keep", "");
  auto r = store::zq_set_data_dir((root() / "Notes").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("替换 " + (base() / "zq_config.json").string() + " 失败: ")) << r.error();
  // The tree is compared directly because expect_unmoved would try to read zq_config.json as text,
  // and here it is a folder.
  EXPECT_EQ(tree(d), before);
  EXPECT_FALSE(fs::exists(root() / "Notes" / "Vorelin"));
}

class MoveAcrossFileSystems : public MoveDataDir {
 protected:
  void SetUp() override {
    MoveDataDir::SetUp();
    // A skip in SetUp keeps the test body from running, so the tests below can use other.dir()
    // without asking again.
    if (!other.available()) GTEST_SKIP() << other.why_not();
  }
  OtherFs other;
};

TEST_F(MoveAcrossFileSystems, TheDataIsCopiedAndTheOldFolderRemoved) {
  fs::path l = other.dir() / "Notes";
  auto r = store::zq_set_data_dir(l.string());
  ASSERT_TRUE(r) << r.error();
  fs::path n = l / "Vorelin";
  EXPECT_EQ(tree(n), before);
  EXPECT_TRUE(fs::is_symlink(n / "link-to-save"));
  // The search is in the parent of the new folder, where a temporary copy would stand beside it.
  EXPECT_FALSE(has_temporaries(l));
  expect_moved_to(n);
}

TEST_F(MoveAcrossFileSystems, IntoAnExistingFolderTheUsersFilesStay) {
  fs::path n = other.dir() / "Vorelin";
  write_text(n / "readme.txt", "mine");
  ASSERT_TRUE(store::zq_set_data_dir(other.dir().string()));
  auto after = tree(n);
  EXPECT_EQ(after["readme.txt"], "mine");
  for (auto& [rel, content] : before) EXPECT_EQ(after[rel], content) << rel;
  EXPECT_FALSE(has_temporaries(other.dir()));
  expect_moved_to(n);
}

TEST_F(MoveAcrossFileSystems, ACopyThatFailsHalfwayLeavesNothingBehind) {
  // A pipe cannot be copied, so the copy stops after the files before it.
  ASSERT_EQ(::mkfifo((d / "zz-pipe").c_str(), 0600), 0);
  // The snapshot is taken again after the pipe was added, though tree leaves the pipe itself out.
  before = tree(d);
  auto r = store::zq_set_data_dir((other.dir() / "Notes").string());
  ASSERT_FALSE(r);
  // The number and the system's text of the same error.
  EXPECT_TRUE(std::regex_match(r.error(), std::regex(R"(迁移目录失败\(os (\d+)\): .+ \(os error \1\))"))) << r.error();
  EXPECT_FALSE(fs::exists(other.dir() / "Notes" / "Vorelin"));
  // This also requires "Notes" to remain after the failure, since listing a missing folder throws.
  EXPECT_FALSE(has_temporaries(other.dir() / "Notes"));
  expect_unmoved();

  // The same into a folder of the user's: only their file is there afterwards.
  write_text(other.dir() / "Vorelin" / "readme.txt", "mine");
  ASSERT_FALSE(store::zq_set_data_dir(other.dir().string()));
  // The whole map is compared, so a single file or empty folder left from the failed copy would
  // show.
  EXPECT_EQ(tree(other.dir() / "Vorelin"), (std::map<std::string, std::string>{{"readme.txt", "mine"}}));
  EXPECT_FALSE(has_temporaries(other.dir()));
  expect_unmoved();
}

TEST_F(MoveAcrossFileSystems, MoveFileCopiesWhenTheRenameCannot) {
  write_text(root() / "a.json", "A");
  // A rename between two file systems fails, so the file has to be copied and the source removed
  // afterwards.
  ASSERT_TRUE(store::move_file(root() / "a.json", other.dir() / "a.json"));
  EXPECT_FALSE(fs::exists(root() / "a.json"));
  EXPECT_EQ(read_text(other.dir() / "a.json"), "A");
}

TEST(IsDataFolder, AnyMarkerCountsButSavesOnlyAsAFolder) {
  testing_support::TempDir t;
  EXPECT_FALSE(store::is_data_folder(t.path()));
  // A regular file called "saves" is no marker, and neither is a file with an unrelated name.
  testing_support::write_text(t / "saves", "a file");
  testing_support::write_text(t / "notes.txt", "");
  EXPECT_FALSE(store::is_data_folder(t.path()));
  for (const char* marker : {"main.json", "manifest.json", "wal.jsonl", "appSettings.json", "moveTargets.json"}) {
    // A fresh folder for each name, so that every marker has to be enough by itself.
    testing_support::TempDir u;
    fs::create_directories(u / marker);  // any kind of entry
    EXPECT_TRUE(store::is_data_folder(u.path())) << marker;
  }
  testing_support::TempDir v;
  fs::create_directories(v / "saves");
  EXPECT_TRUE(store::is_data_folder(v.path()));
}

}  // namespace
}  // namespace store_tests
