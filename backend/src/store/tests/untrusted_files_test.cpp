// Files and folders the program did not make itself: special files and huge
// files under a name the pages read, links in the backups and blueprints
// folders, a folder swapped for a link between a command's check and its
// use, a tampered list of export folders, and a data directory that can be
// read but not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/base64.h"
#include "other_fs.h"
#include "store/backups.h"
#include "store/data_dir.h"
#include "store/export_dirs.h"
#include "store/file_commands.h"
#include "store/path_guard.h"
#include "store/safe_io.h"
#include "store_home.h"

namespace store_tests {
namespace {

using vorelin::Json;

// A sparse file that reports `size` bytes without taking them on the disk.
void sparse_file(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

class Untrusted : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    d = make_data();
    D = d.string();
    fs::create_directories(outside());
    write_text(outside() / "secret.txt", "secret");
  }
  void TearDown() override {
    store::after_path_check = nullptr;
    store::force_part_walk = false;
    StoreHome::TearDown();
  }
  fs::path backups() const { return base() / "backups"; }
  fs::path d;
  std::string D;
};

TEST_F(Untrusted, ReadsTakeRegularFilesUpToTheirLimitOnly) {
  const uint64_t over = store::kDocumentReadLimit + 1;
  sparse_file(d / "huge.json", over);
  ASSERT_EQ(::mkfifo((d / "pipe.json").c_str(), 0600), 0);
  fs::create_directories(d / "folder.json");

  auto huge = store::zq_read_text(D, "huge.json");
  ASSERT_FALSE(huge);
  const std::string too_large = "文件超过 " + std::to_string(store::kDocumentReadLimit) + " 字节的读取上限";
  EXPECT_EQ(huge.error(), "读取 " + D + "/huge.json 失败: " + too_large);
  auto pipe = store::zq_read_text(D, "pipe.json");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "读取 " + D + "/pipe.json 失败: 不是普通文件");
  EXPECT_EQ(store::zq_read_text(D, "folder.json").error(), "读取 " + D + "/folder.json 失败: 不是普通文件");
  EXPECT_EQ(store::zq_read_binary(D + "/pipe.json").error(), "读取 " + D + "/pipe.json 失败: 不是普通文件");
  EXPECT_EQ(store::zq_read_binary(D + "/huge.json").error(), "读取 " + D + "/huge.json 失败: " + too_large);

  // Backups: a huge one, a pipe, a link to a device.
  sparse_file(backups() / "huge.json", over);
  ASSERT_EQ(::mkfifo((backups() / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", backups() / "zero.json");
  EXPECT_EQ(store::zq_backup_read("huge")["reason"], "读取失败: " + too_large);
  EXPECT_EQ(store::zq_backup_read("pipe")["reason"], "读取失败: 不是普通文件");
  EXPECT_EQ(store::zq_backup_read("zero")["ok"], false);
}

TEST_F(Untrusted, DroppedImagesAreReadOnlyAsBoundedRegularFiles) {
  // A dropped name that leads to a device, a /proc file without end, and a
  // file past the image limit: none is read whole.
  struct Case {
    std::string name;
    fs::path target;
    std::string reason;
  };
  sparse_file(outside() / "big.png", store::kImageReadLimit + 1);
  const std::string too_large = "文件超过 " + std::to_string(store::kImageReadLimit) + " 字节的读取上限";
  const Case cases[] = {
      {"zero.png", "/dev/zero", "不是普通文件"},
      {"pagemap.png", "/proc/self/pagemap", too_large},  // reports no size, and has no end
      {"big.png", outside() / "big.png", too_large},
  };
  for (const auto& c : cases) {
    fs::path dropped = outside() / "drop" / c.name;
    fs::create_directories(dropped.parent_path());
    if (c.target != dropped && !fs::exists(dropped)) fs::create_symlink(c.target, dropped);
    shell::dropped_paths.set({fs::canonical(dropped)});
    auto r = store::zq_read_image(dropped.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "读取 " + dropped.string() + " 失败: " + c.reason) << c.name;
  }
  // A small dropped image is still read.
  write_text(outside() / "drop" / "ok.png", "png");
  shell::dropped_paths.set({fs::canonical(outside() / "drop" / "ok.png")});
  EXPECT_EQ(*store::zq_read_image((outside() / "drop" / "ok.png").string()), vorelin::base64_encode("png"));
}

TEST_F(Untrusted, LinkedBackupsAndBlueprintsFoldersLeadingOutAreNoRoots) {
  fs::create_directory_symlink(outside(), d / "blueprints");
  fs::create_directory_symlink(outside(), backups());
  auto roots = store::allowed_roots();
  EXPECT_EQ(roots, std::vector<fs::path>{d});
  EXPECT_EQ(store::guard_absolute(D + "/blueprints/secret.txt").error(), store::kOutsideRoots);
  EXPECT_EQ(store::guard_absolute((backups() / "secret.txt").string()).error(), store::kOutsideRoots);
  EXPECT_EQ(store::zq_read_binary((backups() / "secret.txt").string()).error(), store::kOutsideRoots);

  // The backup commands neither read nor write through such a folder.
  fs::rename(outside() / "secret.txt", outside() / "secret.json");
  EXPECT_EQ(store::zq_backup_read("secret")["ok"], false);
  EXPECT_EQ(store::zq_backup_write("planted", "x")["ok"], false);
  EXPECT_EQ(store::zq_backup_exists("secret"), (Json{{"ok", true}, {"exists", false}}));
  EXPECT_FALSE(fs::exists(outside() / "planted.json"));

  // Links that stay inside their parent root still count.
  fs::remove(backups());
  fs::remove(d / "blueprints");
  fs::create_directories(base() / "kept-backups");
  fs::create_directories(d / "bp");
  fs::create_directory_symlink(base() / "kept-backups", backups());
  fs::create_directory_symlink("bp", d / "blueprints");
  EXPECT_EQ(store::zq_backup_write("a", "A"), (Json{{"ok", true}}));
  EXPECT_EQ(read_text(base() / "kept-backups" / "a.json"), "A");
  EXPECT_TRUE(store::guard_absolute(D + "/blueprints/x.json"));
}

TEST_F(Untrusted, BackupEntriesLinkedOutOfTheFolderAreRefused) {
  fs::create_directories(backups());
  fs::create_symlink(outside() / "secret.txt", backups() / "stolen.json");
  fs::create_directories(outside() / "archive");
  Json read = store::zq_backup_read("stolen");
  EXPECT_EQ(read["ok"], false);
  EXPECT_EQ(read.value("content", ""), "");
  EXPECT_EQ(store::zq_backup_exists("stolen"), (Json{{"ok", true}, {"exists", false}}));
  // The emergency archive linked out: nothing is filed there.
  fs::create_directory_symlink(outside() / "archive", backups() / "_emergency");
  ASSERT_EQ(store::zq_backup_write("s", "S"), (Json{{"ok", true}}));
  EXPECT_EQ(store::zq_backup_archive("s")["ok"], false);
  EXPECT_TRUE(fs::is_empty(outside() / "archive"));
  EXPECT_EQ(read_text(backups() / "s.json"), "S");
}

// Each command, with a folder of its path swapped for a link to another place
// right after its check: none reads or writes there.
void expect_no_command_reaches_through_a_swapped_folder(const fs::path& d, const fs::path& outside) {
  const std::string D = d.string();
  const std::string b64 = vorelin::base64_encode("planted");
  fs::create_directories(outside / "sub");
  write_text(outside / "sub" / "read.json", "secret");
  write_text(outside / "sub" / "remove.json", "keep");
  struct Case {
    const char* what;
    std::function<bool()> run;  // true when the command succeeded
  };
  const Case cases[] = {
      {"write_atomic", [&] { return bool(store::zq_write_atomic(D, "sub/new.json", "planted")); }},
      {"append_line", [&] { return bool(store::zq_append_line(D, "sub/new.log", "planted")); }},
      {"remove_file", [&] { return bool(store::zq_remove_file(D, "sub/remove.json")); }},
      {"truncate_file", [&] { return bool(store::zq_truncate_file(D, "sub/remove.json")); }},
      {"write_binary", [&] { return bool(store::zq_write_binary(D + "/sub/new.bin", b64)); }},
      {"write_image", [&] { return bool(store::zq_write_image(D + "/sub/new.png", b64)); }},
      {"ensure_dir", [&] { return bool(store::zq_ensure_dir(D + "/sub/newdir")); }},
      {"read_text", [&] {
         auto r = store::zq_read_text(D, "sub/read.json");
         return r && r->has_value();
       }},
      {"read_binary", [&] { return bool(store::zq_read_binary(D + "/sub/read.json")); }},
      {"copy_file out", [&] { return bool(store::zq_copy_file(D, "sub/read.json", "copied.json")); }},
      {"copy_file in", [&] { return bool(store::zq_copy_file(D, "main.json", "sub/new.json")); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(d / "sub");
    fs::remove_all(d / "sub-moved");
    write_text(d / "sub" / "read.json", "mine");
    write_text(d / "sub" / "remove.json", "mine");
    write_text(d / "main.json", "planted");
    store::after_path_check = [&] {
      fs::rename(d / "sub", d / "sub-moved");
      fs::create_directory_symlink(outside / "sub", d / "sub");
    };
    EXPECT_FALSE(c.run()) << c.what;
    store::after_path_check = nullptr;
  }
  for (const char* planted : {"new.json", "new.log", "new.bin", "new.png", "newdir"})
    EXPECT_FALSE(fs::exists(outside / "sub" / planted)) << planted;
  EXPECT_EQ(read_text(outside / "sub" / "remove.json"), "keep");
  EXPECT_FALSE(fs::exists(d / "copied.json"));
}

TEST_F(Untrusted, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  expect_no_command_reaches_through_a_swapped_folder(d, outside());
}

TEST_F(Untrusted, AFolderSwappedForALinkAfterTheCheckLeadsNowhereWithoutOpenat2) {
  store::force_part_walk = true;
  expect_no_command_reaches_through_a_swapped_folder(d, outside());
  // Without openat2 every part is opened without following links, and the
  // commands still work on plain folders.
  fs::remove_all(d / "sub");
  ASSERT_TRUE(store::zq_write_atomic(D, "a/b/c.json", "x"));
  ASSERT_TRUE(store::zq_append_line(D, "a/b/c.log", "l"));
  EXPECT_EQ(**store::zq_read_text(D, "a/b/c.json"), "x");
  ASSERT_TRUE(store::zq_remove_file(D, "a/b/c.json"));
  EXPECT_FALSE(fs::exists(d / "a/b/c.json"));
}

TEST_F(Untrusted, TamperedExportFolderListsAreIgnored) {
  fs::path mine = home() / "exports";
  fs::create_directories(mine);
  ASSERT_TRUE(store::remember_export_dir(mine));
  EXPECT_TRUE(store::is_in_export_dir(mine / "a.json"));
  const std::string H = fs::canonical(home()).string();
  // A list naming the home folder itself, the file-system root or a folder
  // outside the home is not the user's choice: the whole list is ignored.
  for (const std::string& planted : {H, std::string("/"), fs::canonical(outside()).string()}) {
    write_text(base() / "export_dirs.json", Json{{"exportDirs", {fs::canonical(mine).string(), planted}}}.dump());
    EXPECT_TRUE(store::remembered_export_dirs().empty()) << planted;
    EXPECT_FALSE(store::is_in_export_dir(fs::path(planted) / "x.json")) << planted;
    EXPECT_FALSE(store::is_in_export_dir(mine / "a.json")) << planted;
  }
  // Such a folder is not remembered when chosen either.
  EXPECT_FALSE(store::remember_export_dir(home()));
  EXPECT_FALSE(store::remember_export_dir(outside()));
}

TEST_F(Untrusted, AReadOnlyDataDirectoryIsAnsweredAsNotWritable) {
  OtherFs ro;
  if (!ro.available()) GTEST_SKIP() << ro.why_not();
  fs::path notes = ro.dir() / "Vorelin";
  write_text(notes / "main.json", R"({"nodes":[]})");
  fs::create_directories(ro.dir() / "empty" / "Vorelin");
  if (!ro.make_read_only()) GTEST_SKIP() << "a read-only file system needs a tmpfs of our own (root)";
  write_text(base() / "zq_config.json", Json{{"dataDir", notes.string()}}.dump());
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(store::to_reply(*r).dump(),
            (Json{{"path", notes.string()}, {"writable", false}, {"source", "custom"},
                  {"location", ro.dir().string()}}.dump()));
  // Its notes can still be read through the guard; writes fail as writes.
  EXPECT_EQ(**store::zq_read_text(notes.string(), "main.json"), R"({"nodes":[]})");
  EXPECT_FALSE(store::zq_write_atomic(notes.string(), "main.json", "x"));

  // A read-only folder that holds no data is passed over as before.
  write_text(base() / "zq_config.json", Json{{"dataDir", (ro.dir() / "empty" / "Vorelin").string()}}.dump());
  auto next = store::resolve_data_dir(true);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->source, "default");
  EXPECT_TRUE(next->writable);
}

}  // namespace
}  // namespace store_tests
