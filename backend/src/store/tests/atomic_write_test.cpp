// Replacing files: a write either replaces the target or leaves it exactly
// as it was, and never leaves a temporary file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "store/atomic_write.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, CreatesFoldersThenTheFileAndReplacesIt) {
  TempDir t;
  fs::path target = t / "a/b/c/main.json";
  ASSERT_TRUE(store::write_file_atomic(target, "第一版"));
  EXPECT_EQ(read_text(target), "第一版");
  ASSERT_TRUE(store::write_file_atomic(target, "", true));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  ASSERT_TRUE(store::write_bytes_atomic(target, std::string("\0\xff\r\n", 4)));
  EXPECT_EQ(read_text(target), std::string("\0\xff\r\n", 4));  // bytes as given, no line-end change
  EXPECT_EQ(names_in(t / "a/b/c"), std::vector<std::string>{"main.json"});
}

TEST(AtomicWrite, FullDiskLeavesTheOldFileAndNoTemporary) {
  TempDir t;
  fs::path target = t / "main.json";
  write_text(target, "old content");
  // A file-size limit stands in for a full disk: the write of the temporary
  // file fails part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store::write_file_atomic(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入临时文件失败: ")) << r.error();
  EXPECT_NE(r.error().find("(os error 27)"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"main.json"});
}

TEST(AtomicWrite, RefusedRenameLeavesTheTargetAndNoTemporary) {
  TempDir t;
  fs::path target = t / "main.json";
  write_text(target / "inside.txt", "kept");  // the target is a folder
  auto r = store::write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "替换 " + target.string() + " 失败: Is a directory (os error 21)");
  EXPECT_EQ(read_text(target / "inside.txt"), "kept");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"main.json"});
}

TEST(AtomicWrite, ParentThatCannotBeCreatedWritesNothing) {
  TempDir t;
  write_text(t / "file", "x");
  auto r = store::write_bytes_atomic(t / "file" / "sub" / "a.png", "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建目录 " + (t / "file" / "sub").string() + " 失败: ", 0), 0u) << r.error();
  EXPECT_EQ(read_text(t / "file"), "x");
}

TEST(AtomicWrite, NamesTheFileSystemAcceptsCanBeWritten) {
  TempDir t;
  std::string long_chinese;
  for (int i = 0; i < 80; ++i) long_chinese += "笔";  // 240 bytes
  long_chinese += ".json";
  // The longest name there is, a long name of multi-byte characters, and a
  // name that is not UTF-8: their temporary names must still fit and be valid.
  for (const std::string& name : {std::string(255, 'n'), long_chinese, std::string("bad-\xff\xfe.json")}) {
    fs::path target = t / name;
    auto r = store::write_file_atomic(target, "ok");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(target), "ok");
  }
  for (auto& n : names_in(t.path())) EXPECT_FALSE(n.starts_with(".tmp-")) << n;
}

TEST(AtomicWrite, RapidAndConcurrentWritesAllSucceedAndTheLastWins) {
  TempDir t;
  fs::path target = t / "wal.jsonl";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store::write_file_atomic(target, std::to_string(i)));
  EXPECT_EQ(read_text(target), "199");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i)
        if (!store::write_file_atomic(target, "thread " + std::to_string(k))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(read_text(target).starts_with("thread "));
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"wal.jsonl"});
}

}  // namespace
