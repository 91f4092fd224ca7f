// Reading a dropped text file with a size limit: every reason code, the
// exact boundary, and files whose reported size is not their real size.
#include <gtest/gtest.h>

#include <fstream>

#include "store/file_dialogs.h"
#include "store_home.h"

namespace store_tests {
namespace {

class TextFile : public StoreHome {
 protected:
  void TearDown() override {
    store::read_text_file_after_size_check = nullptr;
    StoreHome::TearDown();
  }
  // Writes the file and makes it part of the last drop.
  std::string dropped(const std::string& name, const std::string& bytes) {
    fs::path p = outside() / name;
    write_text(p, bytes);
    drop(p);
    return p.string();
  }
  void drop(const fs::path& p) {
    auto list = shell::dropped_paths.get().value_or(std::vector<fs::path>{});
    list.push_back(fs::canonical(p));
    shell::dropped_paths.set(list);
  }
  static std::string reply(const store::TextFileReply& r) { return store::to_reply(r).dump(); }
};

TEST_F(TextFile, ReasonTable) {
  const std::string utf16_no_zero = "\xFF\xFE\x41\x42";
  struct Case {
    std::string name, bytes;
    uint64_t max;
    std::string expect;
  };
  const Case cases[] = {
      {"plain.md", "# 标题\n", 100, R"({"ok":true,"reason":null,"content":"# 标题\n","size":9})"},
      {"bom.md", "\xEF\xBB\xBFhi", 100, R"({"ok":true,"reason":null,"content":"hi","size":5})"},
      {"empty.txt", "", 0, R"({"ok":true,"reason":null,"content":"","size":0})"},
      {"exact.txt", "12345", 5, R"({"ok":true,"reason":null,"content":"12345","size":5})"},
      {"over.txt", "123456", 5, R"({"ok":false,"reason":"tooLarge","content":null,"size":6})"},
      {"zero.bin", std::string("a\0b", 3), 100, R"({"ok":false,"reason":"binary","content":null,"size":3})"},
      {"utf16.txt", std::string("\xFF\xFE\x41\0", 4), 100, R"({"ok":false,"reason":"binary","content":null,"size":4})"},
      {"utf16be.txt", "\xFE\xFF\x30\x42", 100, R"({"ok":false,"reason":"notUtf8","content":null,"size":4})"},
      {"utf16nz.txt", utf16_no_zero, 100, R"({"ok":false,"reason":"notUtf8","content":null,"size":4})"},
      {"latin1.txt", "caf\xE9", 100, R"({"ok":false,"reason":"notUtf8","content":null,"size":4})"},
  };
  for (const auto& c : cases) {
    std::string path = dropped(c.name, c.bytes);
    EXPECT_EQ(reply(store::zq_read_text_file(path, c.max)), c.expect) << c.name;
  }
  EXPECT_EQ(reply(store::zq_read_text_file(dropped("max.txt", "x"), UINT64_MAX)),
            R"({"ok":true,"reason":null,"content":"x","size":1})");

  fs::create_directories(outside() / "folder");
  drop(outside() / "folder");
  EXPECT_EQ(reply(store::zq_read_text_file((outside() / "folder").string(), 100)),
            R"({"ok":false,"reason":"notFile","content":null,"size":0})");
}

TEST_F(TextFile, OnlyFilesOfTheLastDropAreRead) {
  const char* kDenied = R"({"ok":false,"reason":"denied","content":null,"size":0})";
  std::string path = dropped("note.txt", "hello");
  write_text(make_data() / "inside.txt", "data");
  EXPECT_EQ(reply(store::zq_read_text_file((data() / "inside.txt").string(), 100)), kDenied);
  EXPECT_EQ(reply(store::zq_read_text_file("relative.txt", 100)), kDenied);
  fs::remove(path);  // dropped, then deleted: no canonical form any more
  EXPECT_EQ(reply(store::zq_read_text_file(path, 100)), kDenied);
  path = dropped("again.txt", "x");
  shell::dropped_paths.set({});  // the next drag over any window clears the list
  EXPECT_EQ(reply(store::zq_read_text_file(path, 100)), kDenied);
}

TEST_F(TextFile, FileVanishingAfterTheDropCheckIsNotFound) {
  std::string path = dropped("brief.txt", "x");
  // Vanishes between the check and the read.
  store::read_text_file_after_size_check = [&] { fs::remove(path); };
  EXPECT_EQ(reply(store::zq_read_text_file(path, 100)), R"({"ok":false,"reason":"notFound","content":null,"size":1})");
}

TEST_F(TextFile, FileGrowingAfterTheSizeCheckIsStillBounded) {
  std::string path = dropped("growing.log", "small");
  store::read_text_file_after_size_check = [&] { std::ofstream(path, std::ios::app) << std::string(10000, 'g'); };
  EXPECT_EQ(reply(store::zq_read_text_file(path, 100)),
            R"({"ok":false,"reason":"tooLarge","content":null,"size":10005})");

  // Growing but still within the limit: the whole new content, with its size.
  path = dropped("growing2.log", "ab");
  store::read_text_file_after_size_check = [&] { std::ofstream(path, std::ios::app) << "cd"; };
  EXPECT_EQ(reply(store::zq_read_text_file(path, 4)), R"({"ok":true,"reason":null,"content":"abcd","size":4})");
}

TEST_F(TextFile, ReportedSizeIsNotTrusted) {
  // Files under /proc report a size of 0 whatever they hold.
  fs::path status = "/proc/self/status";
  shell::dropped_paths.set({fs::canonical(status)});
  auto small = store::zq_read_text_file(status.string(), 16);
  EXPECT_EQ(small.reason, std::optional<std::string>("tooLarge"));
  EXPECT_EQ(small.size, 17u);  // at most the limit plus one byte was read
  auto whole = store::zq_read_text_file(status.string(), 1 << 20);
  ASSERT_TRUE(whole.ok);
  EXPECT_NE(whole.content->find("Pid:"), std::string::npos);
  EXPECT_EQ(whole.size, whole.content->size());
}

}  // namespace
}  // namespace store_tests
