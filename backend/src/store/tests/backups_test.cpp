// Backups beside the saves and the emergency archive: names, replies,
// numbering of archived copies, and where the archive may read from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/backups.h"
#include "store/data_dir.h"
#include "store_home.h"

namespace store_tests {
namespace {

using vorelin::Json;

// Fixture for the backup commands. It builds the expected paths and whole replies, so a test
// compares the complete Json object and an extra or missing field fails as surely as a wrong
// reason.
class Backups : public StoreHome {
 protected:
  fs::path backups() const { return base() / "backups"; }
  fs::path archive() const { return backups() / "_emergency"; }
  static Json fail(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }
  static Json ok() { return Json{{"ok", true}}; }
};

TEST_F(Backups, NamesAreTrimmedAndChecked) {
  // The longest accepted name: 80 code points pass, and one more "n" is refused.
  const std::string eighty(80, 'n');
  // Each name with what it becomes, or with the reason every command gives.
  struct Case {
    // An empty `reason` marks a name that must be accepted; `trimmed` is compared only then.
    std::string name, trimmed, reason;
  };
  // The length limit counts code points, not bytes: 79 "n" plus "前" is 80 code points but 82
  // bytes, and passes. Trimming comes before the other checks, so " .. " is refused as ".." and a
  // name of mere blanks, U+3000 included, counts as empty.
  const Case cases[] = {
      {"  a  ", "a", ""},
      {"\u3000存档\u00a0", "存档", ""},
      {eighty, eighty, ""},
      {std::string(79, 'n') + "前", std::string(79, 'n') + "前", ""},  // 80 code points, more bytes
      {"con", "con", ""},                                              // device names mean nothing here
      {"trailing.", "trailing.", ""},
      {"", "", "名称不能为空"},
      {" \t\u3000", "", "名称不能为空"},
      {".", "", "名称不合法"},
      {" .. ", "", "名称不合法"},
      {eighty + "n", "", "名称不合法"},
  };
  for (auto& c : cases) {
    auto r = store::validate_backup_name(c.name);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.trimmed);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.reason) << c.name;
      // The command must hand on the validator's reason unchanged, as a reply and not as an
      // exception.
      EXPECT_EQ(store::zq_backup_write(c.name, "x"), fail(c.reason)) << c.name;
    }
  }
  // Each character sits between two letters, where trimming cannot remove it.
  for (char c : std::string("\"*/:<>?\\|")) {
    std::string name = std::string("a") + c + "b";
    EXPECT_EQ(store::zq_backup_write(name, "x"), fail("名称含非法字符")) << name;
    EXPECT_EQ(store::zq_backup_read(name), fail("名称含非法字符")) << name;
  }
  // A NUL would shorten the name the system sees to "a".
  EXPECT_EQ(store::zq_backup_write(std::string("a\0b", 3), "x"), fail("名称含非法字符"));
  // The explicit length 3 keeps the NUL in the string. Without it the literal would end at "a", an
  // accepted name, and this file would exist.
  EXPECT_FALSE(fs::exists(backups() / "a.json"));
  EXPECT_EQ(store::zq_backup_exists("../x"), fail("名称含非法字符"));
  // No backup "a" exists here, so a bad new name is reported before the missing source.
  EXPECT_EQ(store::zq_backup_rename("a", "b/c"), fail("名称含非法字符"));
  EXPECT_EQ(store::zq_backup_archive_current("a:b", "/x"), fail("名称含非法字符"));
}

TEST_F(Backups, WriteReadExistsDelete) {
  // Absence is a normal answer for the exists command but a failure for a read.
  EXPECT_EQ(store::zq_backup_exists("a"), (Json{{"ok", true}, {"exists", false}}));
  EXPECT_EQ(store::zq_backup_read("a"), fail("notFound"));
  // The padded name must land in a.json, and the first write has to create the backups folder
  // itself.
  EXPECT_EQ(store::zq_backup_write(" a ", R"({"nodes":[]})"), ok());
  EXPECT_EQ(read_text(backups() / "a.json"), R"({"nodes":[]})");
  EXPECT_EQ(store::zq_backup_exists("a"), (Json{{"ok", true}, {"exists", true}}));

  Json r = store::zq_backup_read("a");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The key order is part of the reply, so the keys are collected in iteration order; this needs a
  // Json type that keeps insertion order.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "content", "size", "mtime"}));
  EXPECT_EQ(r["content"], R"({"nodes":[]})");
  EXPECT_EQ(r["size"], 12u);
  struct stat st {};
  ASSERT_EQ(::stat((backups() / "a.json").c_str(), &st), 0);
  // `mtime` is in milliseconds, so it is cut to whole seconds before the comparison with the
  // file's own time; the fraction is not checked.
  EXPECT_EQ(r["mtime"].get<uint64_t>() / 1000, static_cast<uint64_t>(st.st_mtim.tv_sec));

  // Rewriting replaces the backup whole; no temporary file stays behind.
  EXPECT_EQ(store::zq_backup_write("a", "新的内容"), ok());
  EXPECT_EQ(store::zq_backup_read("a")["content"], "新的内容");
  for (auto& e : fs::directory_iterator(backups())) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));

  EXPECT_EQ(store::zq_backup_delete("a"), ok());
  EXPECT_FALSE(fs::exists(backups() / "a.json"));
  EXPECT_EQ(store::zq_backup_delete("a"), ok());  // already gone
}

TEST_F(Backups, UnreadableAndOddEntriesAreFailuresNotRejections) {
  // The bytes FF and FE never occur in UTF-8, so the content cannot be returned as text.
  write_text(backups() / "bin.json", "\xff\xfe");
  EXPECT_EQ(store::zq_backup_read("bin"), fail("读取失败: 内容不是合法的 UTF-8"));
  // The folder has a child so that a recursive delete would show: the delete must fail with EISDIR
  // and leave `inner` in place.
  fs::create_directories(backups() / "dir.json" / "inner");
  EXPECT_EQ(store::zq_backup_exists("dir"), (Json{{"ok", true}, {"exists", false}}));
  EXPECT_EQ(store::zq_backup_read("dir"), fail("读取失败: 不是普通文件"));
  EXPECT_EQ(store::zq_backup_delete("dir"), fail("删除失败: Is a directory (os error 21)"));
  EXPECT_TRUE(fs::exists(backups() / "dir.json" / "inner"));
  // A pipe under a backup's name is no backup, and never blocks the read.
  ASSERT_EQ(::mkfifo((backups() / "pipe.json").c_str(), 0600), 0);
  // No writer ever opens this pipe, so a blocking open would hang the test here.
  EXPECT_EQ(store::zq_backup_read("pipe"), fail("读取失败: 不是普通文件"));
  EXPECT_EQ(store::zq_backup_exists("pipe"), (Json{{"ok", true}, {"exists", false}}));
}

TEST_F(Backups, RenameNeverReplaces) {
  ASSERT_EQ(store::zq_backup_write("a", "A"), ok());
  ASSERT_EQ(store::zq_backup_write("b", "B"), ok());
  // The source is looked up before the target, so "b" being taken does not hide that "missing" is
  // absent.
  EXPECT_EQ(store::zq_backup_rename("missing", "b"), fail("notFound"));  // even when the new name exists
  EXPECT_EQ(store::zq_backup_rename("a", "b"), fail("已存在同名备份"));
  // After trimming this is a rename onto itself, which counts as a collision and not as a silent
  // success.
  EXPECT_EQ(store::zq_backup_rename("a", " a "), fail("已存在同名备份"));
  EXPECT_EQ(read_text(backups() / "b.json"), "B");
  EXPECT_EQ(store::zq_backup_rename(" a", "c "), ok());
  EXPECT_FALSE(fs::exists(backups() / "a.json"));
  EXPECT_EQ(read_text(backups() / "c.json"), "A");
  EXPECT_EQ(store::zq_backup_rename("c", "A"), ok());  // letter case is a different name here
  EXPECT_EQ(read_text(backups() / "A.json"), "A");
}

TEST_F(Backups, ArchiveNumbersItsCopiesAndMovesTheBackup) {
  EXPECT_EQ(store::zq_backup_archive("s"), fail("notFound"));
  // A missing backup is noticed before the archive folder is created.
  EXPECT_FALSE(fs::exists(archive()));
  // The first copy keeps the plain name and numbering starts at (2); there is no "s(1).json".
  std::vector<std::string> expected = {"s.json", "s(2).json", "s(3).json"};
  for (size_t i = 0; i < expected.size(); ++i) {
    // Archiving moved the backup away in the round before, so each round writes a new one. The
    // differing contents show which version landed in which file.
    ASSERT_EQ(store::zq_backup_write("s", "v" + std::to_string(i)), ok());
    Json r = store::zq_backup_archive(" s ");
    EXPECT_EQ(r, (Json{{"ok", true}, {"archivedTo", (archive() / expected[i]).string()}}));
    EXPECT_FALSE(fs::exists(backups() / "s.json"));
    EXPECT_EQ(read_text(archive() / expected[i]), "v" + std::to_string(i));
  }
  // The emergency folder itself is no backup name that could be reached.
  EXPECT_EQ(store::zq_backup_read("_emergency/s"), fail("名称含非法字符"));
}

TEST_F(Backups, ArchiveGivesUpAfterNineHundredNinetyNineCopies) {
  fs::create_directories(archive());
  write_text(archive() / "s.json", "");
  // With s.json and (2) to (998) taken, (999) is the last free name.
  for (int i = 2; i <= 998; ++i) write_text(archive() / ("s(" + std::to_string(i) + ").json"), "");
  auto last = store::unique_archive_path(archive(), "s");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, archive() / "s(999).json");
  write_text(*last, "");
  // Now every allowed name is taken. The archive must fail and leave the backup where it was,
  // since moving it anywhere else would lose track of it.
  ASSERT_EQ(store::zq_backup_write("s", "keep"), ok());
  EXPECT_EQ(store::zq_backup_archive("s"), fail("同名封存文件过多，请先清理封存目录"));
  EXPECT_EQ(read_text(backups() / "s.json"), "keep");
  EXPECT_FALSE(fs::exists(archive() / "s(1000).json"));
}

TEST_F(Backups, ArchiveFolderThatCannotBeMadeIsAReason) {
  write_text(archive(), "a file where the folder belongs");
  ASSERT_EQ(store::zq_backup_write("s", "x"), ok());
  EXPECT_EQ(store::zq_backup_archive("s"), fail("创建封存目录失败: Not a directory (os error 20)"));
  // The missing save is reported even though the archive folder cannot be made either, so the save
  // is checked first.
  EXPECT_EQ(store::zq_backup_archive_current("s", "/any"), fail("当前存档文件不存在"));
}

TEST_F(Backups, ArchiveCurrentCopiesTheResolvedSaveOnly) {
  fs::path d = make_data();
  write_text(d / "saves" / "s.json", "damaged");
  Json first = store::zq_backup_archive_current(" s ", d.string());
  EXPECT_EQ(first, (Json{{"ok", true}, {"archivedTo", (archive() / "s_corrupted.json").string()}}));
  // The first call copied the save and did not move it, so a second call finds it again and takes
  // the next number, placed after the "_corrupted" suffix.
  Json second = store::zq_backup_archive_current("s", d.string());
  EXPECT_EQ(second, (Json{{"ok", true}, {"archivedTo", (archive() / "s_corrupted(2).json").string()}}));
  EXPECT_EQ(read_text(archive() / "s_corrupted(2).json"), "damaged");
  EXPECT_EQ(read_text(d / "saves" / "s.json"), "damaged");  // the save stays

  // The save "s" exists, so these two failures come from the blank root alone.
  EXPECT_EQ(store::zq_backup_archive_current("s", ""), fail("数据目录未知"));
  EXPECT_EQ(store::zq_backup_archive_current("s", " \u3000"), fail("数据目录未知"));
  EXPECT_EQ(store::zq_backup_archive_current("t", d.string()), fail("当前存档文件不存在"));
  fs::create_directories(d / "saves" / "dir.json");
  EXPECT_EQ(store::zq_backup_archive_current("dir", d.string()), fail("当前存档文件不存在"));

  // The page's root names only whether it knows a data directory: a save in
  // any other folder is never read into the archive.
  write_text(outside() / "saves" / "secret.json", "not the user's save");
  // The file does exist there, yet the reason is the same as for an absent save.
  EXPECT_EQ(store::zq_backup_archive_current("secret", outside().string()), fail("当前存档文件不存在"));
  EXPECT_FALSE(fs::exists(archive() / "secret_corrupted.json"));
}

TEST_F(Backups, GetDirAnswersThePathWithoutCreatingIt) {
  EXPECT_EQ(store::zq_backup_get_dir(), (Json{{"ok", true}, {"path", backups().string()}}));
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(Backups, WithoutABaseDirectoryEveryCommandSaysSo) {
  // The commands find their folder through this shared variable, so emptying it takes the folder
  // away from all of them.
  store::base_dir.clear();
  const Json none = fail("无法解析应用数据目录");
  EXPECT_EQ(store::zq_backup_get_dir(), none);
  EXPECT_EQ(store::zq_backup_read("a"), none);
  EXPECT_EQ(store::zq_backup_write("a", "x"), none);
  // No backup "a" exists, yet the reply is not "notFound": the base directory is resolved before
  // any lookup.
  EXPECT_EQ(store::zq_backup_archive("a"), none);
  EXPECT_EQ(store::zq_backup_rename("a", "b"), none);
}

TEST(MoveFile, NeverReplacesAndReportsTheSystemError) {
  testing_support::TempDir t;
  testing_support::write_text(t / "a", "A");
  testing_support::write_text(t / "b", "B");
  // The target is taken, so the move fails with EEXIST (17) and both files must keep their
  // contents, the source included.
  auto taken = store::move_file(t / "a", t / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "复制失败(os 17): File exists (os error 17)");
  EXPECT_EQ(testing_support::read_text(t / "b"), "B");
  EXPECT_EQ(testing_support::read_text(t / "a"), "A");
  // Here the target is free, so the error can only come from the missing source.
  auto missing = store::move_file(t / "nothing", t / "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "复制失败(os 2): No such file or directory (os error 2)");
}

}  // namespace
}  // namespace store_tests
