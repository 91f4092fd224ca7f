// The file commands behind the pages' storage: listings, reads, writes,
// appends with log rotation, removal, export and Base64.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "store/export_dirs.h"
#include "store/file_commands.h"
#include "store/file_dialogs.h"
#include "store/path_guard.h"
#include "store_home.h"

namespace store_tests {
namespace {

// Keeps the data folder twice, as the path d for building files and as the string D for the
// commands, whose messages repeat it.
class Files : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    d = make_data();
    D = d.string();
    // The slot of the save dialog is shared by the whole process. It is emptied before and after
    // each test, so a path chosen in one cannot allow an export in another.
    store::last_save_path.clear();
  }
  void TearDown() override {
    store::last_save_path.clear();
    StoreHome::TearDown();
  }
  fs::path d;
  std::string D;
};

TEST_F(Files, ListDirGivesSortedFileNamesWithoutTemporaries) {
  write_text(d / "a.json", "a");
  write_text(d / "B.json", "b");
  write_text(d / ".tmp-a.json-12-34", "");
  write_text(d / "saves" / "x.json", "");
  fs::create_symlink(d / "a.json", d / "c-link.json");          // a link to a file is a file
  fs::create_directory_symlink(d / "saves", d / "saves-link");  // a link to a folder is not
  fs::create_symlink(d / "gone", d / "dangling");
  auto r = store::zq_list_dir(D);
  ASSERT_TRUE(r) << r.error();
  // The order is by bytes, so "B" (0x42) comes before "a" (0x61). The dangling link is missing
  // because it leads to no file.
  EXPECT_EQ(*r, (std::vector<std::string>{"B.json", "a.json", "c-link.json"}));

  EXPECT_EQ(*store::zq_list_subdir(D, "saves"), std::vector<std::string>{"x.json"});
  // An absolute second argument replaces the first, so the folder "/nowhere" is not looked at.
  EXPECT_EQ(*store::zq_list_subdir("/nowhere", D + "/saves"), std::vector<std::string>{"x.json"});  // absolute sub
  // A missing folder lists as empty, whereas a path that names a file is an error.
  EXPECT_EQ(*store::zq_list_dir(D + "/missing"), std::vector<std::string>{});
  auto of_file = store::zq_list_dir(D + "/a.json");
  ASSERT_FALSE(of_file);
  EXPECT_TRUE(of_file.error().starts_with("读取目录 " + D + "/a.json 失败: ")) << of_file.error();
}

TEST_F(Files, ListFilesGivesRelativeNamesAndSizes) {
  write_text(d / "logs" / "b.log", "12345");
  write_text(d / "logs" / "2024" / "a.log", "123");
  write_text(d / "logs" / "x" / ".tmp-y" / "z.txt", "hidden");
  auto r = store::zq_list_files(D + "/logs");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Entries are sorted by relative name, and "2024/a.log" precedes "b.log" because "2" sorts
  // before "b". z.txt is absent since a folder above it has a temporary name.
  EXPECT_EQ(store::to_reply(*r->begin()).dump(), R"({"rel":"2024/a.log","size":3})");
  EXPECT_EQ((*r)[1].rel, "b.log");
  EXPECT_EQ((*r)[1].size, 5u);
  EXPECT_EQ(store::zq_list_files(D + "/nothing-here")->size(), 0u);
  EXPECT_EQ(store::zq_list_files(outside().string()).error(), store::kOutsideRoots);

  // the backups folder lists as empty until the first backup makes it; nothing beneath it passes
  const fs::path backups = *store::backups_dir();
  ASSERT_FALSE(fs::exists(backups));
  // With and without the trailing separator, since both forms name the folder that does not exist
  // yet.
  for (const auto& form : {backups.string(), backups.string() + "/"}) {
    auto none = store::zq_list_files(form);
    ASSERT_TRUE(none) << form << ": " << none.error();
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(store::zq_list_files((backups / "x").string()).error(), store::kOutsideRoots);
  write_text(backups / "a.json", "{}");
  EXPECT_EQ(store::zq_list_files(backups.string())->size(), 1u);
}

TEST_F(Files, ReadTextIsNullForAMissingFileAndRefusesBadNamesBeforeTouchingTheDisk) {
  auto missing = store::zq_read_text(D, "saves/never.json");
  ASSERT_TRUE(missing);
  // The result has two layers: the outer one tells success from failure, the inner one is empty
  // for a missing file. The reads below therefore dereference twice.
  EXPECT_EQ(*missing, std::nullopt);
  // The name is refused for its "..", not for what lies there: a missing file would have answered
  // null instead of this error.
  EXPECT_EQ(store::zq_read_text(D, "../zq_config.json").error(), store::kNameMustBeRelative);
  write_text(d / "bom.json", "\xEF\xBB\xBF{}\r\n");
  EXPECT_EQ(**store::zq_read_text(D, "bom.json"), "\xEF\xBB\xBF{}\r\n");  // passed unchanged
  write_text(d / "bad.json", "\xff");
  auto bad = store::zq_read_text(D, "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("读取 " + D + "/bad.json 失败: ")) << bad.error();
  auto folder = store::zq_read_text(D, ".");
  // "." passes the name check and stands for the folder itself, so the failure comes from the kind
  // of entry and the message names D without "/.".
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "读取 " + D + " 失败: 不是普通文件");
}

TEST_F(Files, ATailOfWholeLinesAndTheHeadBeforeItMakeTheFile) {
  const std::string file = "一\n二二\nthree\nfour\n";  // lines of 4, 7, 6 and 5 bytes
  write_text(d / "h.jsonl", file);
  struct Case {
    uint64_t max_bytes;
    uint64_t start;
  };
  // the first line beginning within the last max_bytes bytes (a line cut by the window is left to the head),
  // else the last line
  for (auto [max_bytes, start] : {Case{100, 0}, Case{22, 0}, Case{21, 4}, Case{18, 4}, Case{17, 11}, Case{11, 11},
                                  Case{10, 17}, Case{5, 17}, Case{4, 17}, Case{1, 17}}) {
    // Lines begin at bytes 0, 4, 11 and 17 of 22. With max_bytes 21 the window opens at byte 1,
    // and the next line start is 4. With 17 it opens at 5, giving 11. With 4 it opens at 18, where
    // no line begins any more, so the last line is returned whole from 17, longer than was asked
    // for.
    auto tail = store::zq_read_text_tail(D, "h.jsonl", max_bytes);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ((*tail)["start"], start) << max_bytes;
    EXPECT_EQ((*tail)["text"], file.substr(start)) << max_bytes;
    auto head = store::zq_read_text_head(D, "h.jsonl", start);
    ASSERT_TRUE(head) << head.error();
    // Passing the tail's start as the head's end must give back the whole file, with no byte
    // missing or doubled.
    EXPECT_EQ(*head + file.substr(start), file) << max_bytes;
  }
  EXPECT_TRUE(store::zq_read_text_tail(D, "none.jsonl", 10)->is_null());
  write_text(d / "cut.jsonl", "a\nbbbbbbbbbb");  // a last line without its line feed, longer than the window
  // The window of 3 opens at byte 9 of 12, inside the last line, so the tail goes back to that
  // line's start at 2.
  EXPECT_EQ((*store::zq_read_text_tail(D, "cut.jsonl", 3))["start"], 2u);
  write_text(d / "one.jsonl", "bbbbbbbbbb\n");
  // The final line feed does not begin another line: the one line starts at 0 and is returned
  // although it exceeds the window.
  EXPECT_EQ((*store::zq_read_text_tail(D, "one.jsonl", 3))["start"], 0u);
  // a head whose end no longer falls after a line break is refused: the file changed between the reads
  for (uint64_t end : {3u, 5u, 23u}) {
    // 3 stops just before the first line feed, 5 cuts the first character of the second line, and
    // 23 lies beyond the 22 bytes of the file.
    auto moved = store::zq_read_text_head(D, "h.jsonl", end);
    ASSERT_FALSE(moved) << end;
    EXPECT_EQ(moved.error(), "读取 " + D + "/h.jsonl 失败: 文件在两次读取之间变了");
  }
  // A missing file is an error for the head, although the tail answers null: a head is asked for
  // after a tail was found.
  EXPECT_FALSE(store::zq_read_text_head(D, "none.jsonl", 0));
  write_text(d / "bad.jsonl", "\xff\nok\n");
  // UTF-8 is checked in the returned part alone. The window of 3 opens at byte 2, past the bad
  // line, so this read succeeds, while the head of 2 bytes and the full tail both contain \xff and
  // fail.
  EXPECT_EQ((*store::zq_read_text_tail(D, "bad.jsonl", 3))["text"], "ok\n");
  EXPECT_FALSE(store::zq_read_text_head(D, "bad.jsonl", 2));
  EXPECT_FALSE(store::zq_read_text_tail(D, "bad.jsonl", 100));
  EXPECT_EQ(store::zq_read_text_tail(D, "../x.jsonl", 10).error(), store::kNameMustBeRelative);
}

TEST_F(Files, WriteAtomicThenReadBack) {
  ASSERT_TRUE(store::zq_write_atomic(D, "saves/新的.json", "{\"节点\":[]}"));
  // The same file is reached with "saves" in the folder argument instead of in the name.
  EXPECT_EQ(**store::zq_read_text(D + "/saves", "新的.json"), "{\"节点\":[]}");
  EXPECT_EQ(store::zq_write_atomic(outside().string(), "x.json", "x").error(), store::kOutsideRoots);
  EXPECT_FALSE(fs::exists(outside() / "x.json"));
}

TEST_F(Files, WriteAtomicWithASizeWritesOnlyContentOfThatSize) {
  const std::string doc = "{\"节点\":[]}";
  // The size counts bytes, not characters: the two Chinese characters take three each, so doc has
  // 13. The Base64 text below has 20 characters and is refused for that.
  ASSERT_TRUE(store::zq_write_atomic(D, "main.json", doc, doc.size()));
  EXPECT_EQ(**store::zq_read_text(D, "main.json"), doc);
  // the Base64 of the bytes in their place: refused, the file as it was
  EXPECT_EQ(store::zq_write_atomic(D, "main.json", "eyLoioLngrkiOltdfQ==", doc.size()).error(),
            store::kContentSizeMismatch);
  EXPECT_EQ(**store::zq_read_text(D, "main.json"), doc);
}

TEST_F(Files, CopyWritesTheSameBytesUnderTheNewNameOrLeavesTheTargetAlone) {
  const std::string doc = "{\"nodes\":[{\"text\":\"甲\"}]}\n";
  write_text(d / "main.json", doc);
  write_text(d / "saves" / "当前.json", "old");
  ASSERT_TRUE(store::zq_copy_file(D, "main.json", "saves/当前.json"));
  EXPECT_EQ(read_text(d / "saves" / "当前.json"), doc);
  ASSERT_TRUE(store::zq_copy_file(D, "main.json", "saves/new/另一个.json"));  // folders made as for a write
  EXPECT_EQ(read_text(d / "saves" / "new" / "另一个.json"), doc);

  // The source is read before the target is touched, so a failed copy must leave the earlier
  // content in place.
  auto missing = store::zq_copy_file(D, "gone.json", "saves/当前.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取 " + D + "/gone.json 失败: ")) << missing.error();
  EXPECT_EQ(read_text(d / "saves" / "当前.json"), doc);
  // Both names go through the same check, the target here and the source on the next line.
  EXPECT_EQ(store::zq_copy_file(D, "main.json", "../x.json").error(), store::kNameMustBeRelative);
  EXPECT_EQ(store::zq_copy_file(D, "../zq_config.json", "saves/当前.json").error(), store::kNameMustBeRelative);
  EXPECT_EQ(store::zq_copy_file(outside().string(), "main.json", "x.json").error(), store::kOutsideRoots);
  // The listing holds files and not folders, so "new" does not count and 当前.json is the single
  // entry.
  EXPECT_EQ(store::zq_list_subdir(D, "saves")->size(), 1u);  // no temporary left behind
}

// A damaged file is copied aside by local time, bytes unchanged (binary and
// empty files too); a taken name gets the next number, never a replacement.
TEST_F(Files, KeepDamagedCopyNeverReplacesAnEarlierCopy) {
  const char* tz = std::getenv("TZ");
  // The value is copied into a string because the pointer from getenv may no longer be valid after
  // setenv.
  const std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A fixed clock makes the file names predictable, and with the zone set to UTC the local time
  // equals the time in the name.
  store::damaged_copy_clock = [] { return std::time_t(1797541692); };  // 2026-12-17 21:08:12 UTC
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end: 13 characters, then \xff and \x00.
  const std::string bytes("{\"sessions\":[\xff\x00", 15);
  write_text(d / "aiConversations.json", bytes);
  write_text(d / "blueprints" / "manifest.json", "");
  // Takes number 3 in advance, so the third copy below has to step over a gap that is already
  // filled.
  write_text(d / "aiConversations.json.damaged-20261217-210812-3", "an earlier copy");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto r = store::zq_keep_damaged_copy(D, "aiConversations.json");
    ASSERT_TRUE(r) << r.error();
    names.push_back(*r);
  }
  // The first copy has no number, the second gets 2, and the third finds 3 taken and gets 4.
  EXPECT_EQ(names, (std::vector<std::string>{"aiConversations.json.damaged-20261217-210812",
                                             "aiConversations.json.damaged-20261217-210812-2",
                                             "aiConversations.json.damaged-20261217-210812-4"}));
  for (auto& n : names) EXPECT_EQ(read_text(d / n), bytes) << n;
  EXPECT_EQ(read_text(d / "aiConversations.json.damaged-20261217-210812-3"), "an earlier copy");
  EXPECT_EQ(read_text(d / "aiConversations.json"), bytes);

  auto empty = store::zq_keep_damaged_copy(D, "blueprints/manifest.json");
  ASSERT_TRUE(empty) << empty.error();
  // The returned name keeps the folder part, so it is relative to D just like the name passed in.
  EXPECT_EQ(*empty, "blueprints/manifest.json.damaged-20261217-210812");
  EXPECT_EQ(read_text(d / "blueprints" / "manifest.json.damaged-20261217-210812"), "");

  auto missing = store::zq_keep_damaged_copy(D, "gone.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("另存 " + D + "/gone.json 失败: ")) << missing.error();
  EXPECT_EQ(store::zq_keep_damaged_copy(D, "../x.json").error(), store::kNameMustBeRelative);
  EXPECT_EQ(store::zq_keep_damaged_copy(outside().string(), "x.json").error(), store::kOutsideRoots);
  // The clock and the time zone belong to the whole process, so both are put back for the tests
  // that follow.
  store::damaged_copy_clock = nullptr;
  if (saved_tz)
    ::setenv("TZ", saved_tz->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Files, AppendAddsExactlyTheLineAndRotatesOnlyLogsPastTheLimit) {
  ASSERT_TRUE(store::zq_append_line(D, "logs/a.jsonl", "x"));
  ASSERT_TRUE(store::zq_append_line(D, "logs/a.jsonl", "x"));
  // No line feed is added: two appends of "x" give "xx", so callers must bring their own.
  EXPECT_EQ(read_text(d / "logs" / "a.jsonl"), "xx");

  struct Case {
    std::string name;
    uint64_t size;
    bool rotates;
  };
  // One case rotates and three miss a condition each: a size equal to the limit is not past it,
  // wal.jsonl is neither in logs nor a .log file, and the extension is compared with its case.
  const Case cases[] = {
      {"logs/realtime.log", store::kLogRotateBytes + 1, true},
      {"logs/exact.log", store::kLogRotateBytes, false},
      {"wal.jsonl", store::kLogRotateBytes + 100, false},
      {"logs/upper.LOG", store::kLogRotateBytes + 1, false},
  };
  for (const auto& c : cases) {
    fs::path p = d / c.name;
    write_text(p, std::string(c.size, 'o'));
    fs::path rotated = p;
    // Replacing the extension turns realtime.log into realtime.log.1, the name a rotation uses.
    rotated.replace_extension(".log.1");
    // An older rotation is put there first, to show that it is replaced and does not stop the new
    // one.
    if (c.rotates) write_text(rotated, "older rotation");
    ASSERT_TRUE(store::zq_append_line(D, c.name, "new\n"));
    if (c.rotates) {
      EXPECT_EQ(read_text(p), "new\n") << c.name;
      EXPECT_EQ(fs::file_size(rotated), c.size) << c.name;
    } else {
      // The 4 bytes are "new" and its line feed, added behind the old content.
      EXPECT_EQ(fs::file_size(p), c.size + 4) << c.name;
      EXPECT_FALSE(fs::exists(rotated)) << c.name;
    }
  }
}

TEST_F(Files, TruncateEmptiesARegularFileInPlaceAndLeavesEverythingElse) {
  write_text(d / "wal.jsonl", "a\nb\n");
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode(d / "wal.jsonl");
  ASSERT_TRUE(store::zq_truncate_file(D, "wal.jsonl"));
  EXPECT_EQ(fs::file_size(d / "wal.jsonl"), 0u);
  // A file replaced by an empty one would have another inode, so this tells truncation from
  // replacement.
  EXPECT_EQ(inode(d / "wal.jsonl"), before) << "the same file, emptied where it is";
  // lines appended afterwards start the file again
  ASSERT_TRUE(store::zq_append_line(D, "wal.jsonl", "c\n"));
  EXPECT_EQ(read_text(d / "wal.jsonl"), "c\n");

  // A missing file counts as already empty and is not created, and the same holds when its folder
  // is missing.
  ASSERT_TRUE(store::zq_truncate_file(D, "missing.jsonl"));
  EXPECT_FALSE(fs::exists(d / "missing.jsonl"));
  ASSERT_TRUE(store::zq_truncate_file(D, "no/such/folder.jsonl"));
  EXPECT_FALSE(fs::exists(d / "no"));

  fs::create_directories(d / "saves");
  auto folder = store::zq_truncate_file(D, "saves");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("清空 " + D + "/saves 失败: ")) << folder.error();
  // Opening a pipe for writing normally waits for a reader, so a truncation that did not guard
  // against it would hang this test.
  ASSERT_EQ(::mkfifo((d / "pipe.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(store::zq_truncate_file(D, "pipe.jsonl")) << "a FIFO is neither waited on nor emptied";
  write_text(d / "main.json", "{}");
  // The link leads to a regular file inside the data folder, so it is refused for being a link and
  // not for where it points.
  fs::create_symlink("main.json", d / "link.jsonl");
  EXPECT_FALSE(store::zq_truncate_file(D, "link.jsonl"));
  EXPECT_EQ(read_text(d / "main.json"), "{}") << "a link is not followed";
  EXPECT_FALSE(store::zq_truncate_file(D, "../outside.jsonl"));
}

TEST_F(Files, RemoveToleratesMissingFilesButNotFolders) {
  write_text(d / "a.json", "a");
  EXPECT_TRUE(store::zq_remove_file(D, "a.json"));
  EXPECT_FALSE(fs::exists(d / "a.json"));
  // Removing again succeeds, because the wanted state is already reached; a missing parent folder
  // is treated alike.
  EXPECT_TRUE(store::zq_remove_file(D, "a.json"));
  EXPECT_TRUE(store::zq_remove_file(D, "no/such/folder.json"));
  fs::create_directories(d / "saves");
  auto r = store::zq_remove_file(D, "saves");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("删除 " + D + "/saves 失败: ")) << r.error();
  EXPECT_TRUE(fs::is_directory(d / "saves"));
}

TEST_F(Files, EnsureDirCreatesInsideTheRootsOnly) {
  EXPECT_TRUE(store::zq_ensure_dir(D + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
  // Creating a folder that exists is a success, but a file of that name is an error.
  EXPECT_TRUE(store::zq_ensure_dir(D + "/a/b/c"));
  write_text(d / "file", "f");
  auto r = store::zq_ensure_dir(D + "/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建目录 " + D + "/file 失败: ")) << r.error();
  EXPECT_EQ(store::zq_ensure_dir((outside() / "x").string()).error(), store::kOutsideRoots);
  EXPECT_FALSE(fs::exists(outside() / "x"));
}

TEST_F(Files, ImagesAndBinariesRoundTripThroughCanonicalBase64Only) {
  // The length keeps the zero byte in; with the line breaks and \xff it shows that nothing is
  // treated as text on the way.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::string b64 = vorelin::base64_encode(bytes);
  fs::path img = d / "images" / "a.png";
  ASSERT_TRUE(store::zq_write_image(img.string(), b64));
  EXPECT_EQ(read_text(img), bytes);
  EXPECT_EQ(*store::zq_read_image(img.string()), b64);
  EXPECT_EQ(*store::zq_read_binary(img.string()), b64);

  EXPECT_EQ(store::zq_write_image(D + "/a.txt", b64).error(), "只允许写入图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）");
  // The file exists, so the refusal below is about its extension and not about a missing file.
  write_text(d / "a.txt", "t");
  EXPECT_EQ(store::zq_read_image(D + "/a.txt").error(), "只允许读取图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）");
  EXPECT_EQ(store::zq_read_image(D + "/none.png").error(), "图片不存在: " + D + "/none.png");
  EXPECT_EQ(store::zq_read_binary(D + "/none.bin").error(), "文件不存在: " + D + "/none.bin");
  // A folder gets the same answer as a missing file.
  EXPECT_EQ(store::zq_read_binary(D).error(), "文件不存在: " + D);

  // A data URL prefix, white space at either end and incomplete padding are all refused; nothing
  // is stripped to make the text fit.
  for (const std::string& bad :
       {"data:image/png;base64," + b64, b64 + "\n", " " + b64, b64.substr(0, b64.size() - 1), std::string("QQ=")}) {
    auto r = store::zq_write_binary(D + "/images/b.bin", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("base64 解码失败: ")) << r.error();
    r = store::zq_write_image(img.string(), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("base64 解码失败: ")) << r.error();
  }
  EXPECT_FALSE(fs::exists(d / "images" / "b.bin"));
  // The image written at the start is unchanged, so the text is decoded before the target is
  // opened for writing.
  EXPECT_EQ(read_text(img), bytes);
}

TEST(Base64, CanonicalTextOnly) {
  struct Case {
    std::string bytes, text;
  };
  // The inputs cover all three remainders of a length divided by 3, which give two, one or no
  // padding characters, as well as empty input and bytes that are not text.
  const Case round[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& c : round) {
    EXPECT_EQ(vorelin::base64_encode(c.bytes), c.text);
    EXPECT_EQ(*vorelin::base64_decode(c.text), c.bytes);
  }
  // Stray bits, missing or extra padding, white space, other alphabets.
  for (const char* bad :
       {"Zh==", "Zm9=", "Zg", "Zg=", "Zg===", "Zm9v\n", "Zm 9v", "Zm9v====", "=Zm9", "Zm-_", "Zg==Zg==", "A"}) {
    // In "Zh==" the "h" stands for 33, binary 100001, whose low four bits belong to no byte and
    // must be zero; "Zg==" with 32 is the one spelling of "f". Refusing the others keeps one text
    // per byte sequence.
    EXPECT_FALSE(vorelin::base64_decode(bad)) << bad;
  }
}

TEST_F(Files, DroppedImageOutsideTheRootsIsReadableUntilTheNextDrag) {
  write_text(outside() / "photo.png", "png-bytes");
  write_text(outside() / "other.png", "other");
  std::string photo = (outside() / "photo.png").string();
  EXPECT_EQ(store::zq_read_image(photo).error(), store::kOutsideRoots);
  // Each set replaces the earlier drop. The stored path is canonical, so the comparison does not
  // depend on how the path was written.
  shell::dropped_paths.set({fs::canonical(outside() / "photo.png")});
  EXPECT_EQ(*store::zq_read_image(photo), vorelin::base64_encode("png-bytes"));
  EXPECT_EQ(store::zq_read_image((outside() / "other.png").string()).error(), store::kOutsideRoots);
  EXPECT_EQ(store::zq_read_binary(photo).error(), store::kOutsideRoots);  // only the image read allows it

  // the copy reads by the same rules and writes only images inside the roots
  const std::string original = D + "/images/original/photo.png";
  // The target folder images/original does not exist yet and is made by the copy.
  ASSERT_TRUE(store::zq_copy_image(photo, original));
  EXPECT_EQ(read_text(original), "png-bytes");
  EXPECT_EQ(store::zq_copy_image((outside() / "other.png").string(), D + "/images/o.png").error(), store::kOutsideRoots);
  EXPECT_EQ(store::zq_copy_image(photo, (outside() / "copy.png").string()).error(), store::kOutsideRoots);
  EXPECT_EQ(store::zq_copy_image(photo, D + "/images/photo.txt").error(), "只允许写入图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）");
  EXPECT_FALSE(fs::exists(d / "images" / "o.png"));
  EXPECT_FALSE(fs::exists(outside() / "copy.png"));

  // An empty drop withdraws the permission, and it also leaves the process-wide list empty for
  // later tests.
  shell::dropped_paths.set({});
  EXPECT_EQ(store::zq_read_image(photo).error(), store::kOutsideRoots);
  EXPECT_EQ(store::zq_copy_image(photo, D + "/images/again.png").error(), store::kOutsideRoots);
}

TEST_F(Files, ExportWritesOnlyWhereTheSaveDialogAnswered) {
  fs::path chosen = outside() / "export" / "notes.json";
  fs::create_directories(chosen.parent_path());
  const std::string C = chosen.string();
  const char* kNotFromDialog = "导出路径必须来自本次「另存为」对话框";

  EXPECT_EQ(store::zq_export_file(C, "x").error(), kNotFromDialog);  // before any dialog
  store::last_save_path.set(chosen);
  EXPECT_TRUE(store::zq_export_file(C, "第一次"));
  EXPECT_EQ(read_text(chosen), "第一次");
  // The same place written differently; the slot keeps its path.
  EXPECT_TRUE(store::zq_export_file((outside() / "export" / "." / "notes.json").string(), "第二次"));
  // Doubled separators and ".." are resolved before the comparison. The slot is not used up by an
  // export, so a third write still passes.
  EXPECT_TRUE(store::zq_export_file(outside().string() + "//export/../export/notes.json", "第三次"));
  EXPECT_EQ(read_text(chosen), "第三次");

  // The comparison keeps case, so NOTES.json is another file. Being inside the data folder does
  // not help either: the next path is refused with the same message.
  EXPECT_EQ(store::zq_export_file((outside() / "export" / "NOTES.json").string(), "x").error(), kNotFromDialog);
  EXPECT_EQ(store::zq_export_file(D + "/main.json", "x").error(), kNotFromDialog);
  EXPECT_EQ(store::zq_export_file("notes.json", "x").error(), "导出路径必须为绝对路径");
  EXPECT_FALSE(fs::exists(d / "main.json"));

  fs::path gone = outside() / "gone" / "a.json";
  store::last_save_path.set(gone);
  // The path is the one the dialog gave, yet the missing folder is reported and not created.
  EXPECT_EQ(store::zq_export_file(gone.string(), "x").error(), "导出目录不存在: " + (outside() / "gone").string());
  EXPECT_FALSE(fs::exists(outside() / "gone"));
}

TEST_F(Files, ExportWritesInsideAFolderChosenAsExportFolder) {
  const char* kNotFromDialog = "导出路径必须来自本次「另存为」对话框";
  fs::path chosen = home() / "导出";  // export folders lie in the home folder
  fs::create_directories(chosen / "sub");
  fs::create_directories(outside() / "elsewhere");
  fs::create_symlink(outside() / "elsewhere", chosen / "out");  // a folder link leading out
  write_text(outside() / "elsewhere" / "victim.json", "keep");
  fs::create_symlink(outside() / "elsewhere" / "victim.json", chosen / "v.json");  // a file link leading out
  auto in = [&](const fs::path& p) { return store::zq_export_file(p.string(), "导出内容"); };

  EXPECT_EQ(in(chosen / "a.json").error(), kNotFromDialog);  // not chosen yet
  // The folder is given in a roundabout form and remembered in its canonical one, as the next
  // check shows.
  ASSERT_TRUE(store::remember_export_dir(home() / "导出" / "." / "sub" / ".."));
  EXPECT_EQ(store::remembered_export_dirs(), std::vector<fs::path>{fs::canonical(chosen)});
  EXPECT_TRUE(fs::exists(base() / "export_dirs.json"));

  // The folder itself, a subfolder and a path that leaves the subfolder but stays within the
  // chosen folder are all accepted.
  for (const fs::path& ok : {chosen / "a.json", chosen / "sub" / "b.json", chosen / "sub" / ".." / "c.json"}) {
    auto r = in(ok);
    EXPECT_TRUE(r) << ok << ": " << (r ? "" : r.error());
  }
  EXPECT_EQ(read_text(chosen / "a.json"), "导出内容");
  EXPECT_EQ(read_text(chosen / "c.json"), "导出内容");
  // Two links leading out, a ".." that climbs above the folder, a neighbour whose name merely
  // begins with the same characters, and the folder itself with and without a trailing separator.
  // Comparing plain text prefixes would let several of these pass.
  for (const fs::path& refused : {chosen / "out" / "x.json", chosen / "v.json", chosen / ".." / "x.json",
                                  home() / "导出x" / "a.json", chosen, fs::path(chosen.string() + "/")}) {
    auto r = in(refused);
    EXPECT_FALSE(r) << refused;
  }
  EXPECT_EQ(read_text(outside() / "elsewhere" / "victim.json"), "keep");
  EXPECT_FALSE(fs::exists(outside() / "elsewhere" / "x.json"));
  EXPECT_FALSE(fs::exists(outside() / "x.json"));

  // The folder replaced by a link to another place no longer counts.
  fs::rename(chosen, home() / "moved");
  fs::create_directory_symlink(outside() / "elsewhere", chosen);
  // The path looks the same as the remembered one, but it now resolves to "elsewhere", which was
  // not chosen.
  EXPECT_EQ(in(chosen / "d.json").error(), kNotFromDialog);
  EXPECT_FALSE(fs::exists(outside() / "elsewhere" / "d.json"));
}

TEST_F(Files, ExportFoldersAreRememberedNewestFirstAndCapped) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 10; ++i) {
    dirs.push_back(home() / ("d" + std::to_string(i)));
    fs::create_directories(dirs.back());
    ASSERT_TRUE(store::remember_export_dir(dirs.back()));
  }
  ASSERT_TRUE(store::remember_export_dir(dirs[5]));  // chosen again: moves to the front, no duplicate
  auto list = store::remembered_export_dirs();
  // Ten folders were chosen and eight stay: 5, 9, 8, 7, 6, 4, 3 and 2. Choosing 5 again only
  // reorders the list, so d2 is not pushed out by it.
  ASSERT_EQ(list.size(), store::kExportDirsMax);
  EXPECT_EQ(list[0], fs::canonical(dirs[5]));
  EXPECT_EQ(list[1], fs::canonical(dirs[9]));
  EXPECT_EQ(std::count(list.begin(), list.end(), fs::canonical(dirs[5])), 1);
  EXPECT_TRUE(store::is_in_export_dir(dirs[2] / "x.json"));
  EXPECT_FALSE(store::is_in_export_dir(dirs[1] / "x.json"));  // forgotten
  EXPECT_FALSE(store::is_in_export_dir(dirs[0] / "x.json"));

  // A folder must exist to be remembered, and a regular file is refused as well.
  EXPECT_FALSE(store::remember_export_dir(outside() / "missing"));
  write_text(outside() / "file.txt", "x");
  EXPECT_FALSE(store::remember_export_dir(outside() / "file.txt"));
  // A damaged list forgets everything, and the next choice starts it anew.
  write_text(base() / "export_dirs.json", "{not json");
  // An unreadable list gives no folders instead of an error, so exports into them are refused
  // until one is chosen again.
  EXPECT_TRUE(store::remembered_export_dirs().empty());
  EXPECT_FALSE(store::is_in_export_dir(dirs[5] / "x.json"));
  ASSERT_TRUE(store::remember_export_dir(dirs[3]));
  // The list holds the new choice alone; none of the earlier folders come back.
  EXPECT_EQ(store::remembered_export_dirs(), std::vector<fs::path>{fs::canonical(dirs[3])});
}

TEST_F(Files, BlueprintFolderIsCreatedAndStable) {
  auto a = store::zq_blueprint_dir();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, D + "/blueprints");
  EXPECT_TRUE(fs::is_directory(d / "blueprints"));
  // The second call finds the folder already there and must answer the same path.
  EXPECT_EQ(*store::zq_blueprint_dir(), *a);
}

}  // namespace
}  // namespace store_tests
