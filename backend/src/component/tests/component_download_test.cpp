// The part file of a download, the hash check of the finish step, and the
// installation of a package the user picked.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/text.h"
#include "component/component_download.h"
#include "component/component_store.h"
#include "component/verify.h"
#include "temp_dir.h"
#include "zip_fixture.h"

using namespace testing_support;

namespace {
fs::path search_dir(const TempBase& t) { return t.data_dir() / "components" / "search"; }
}  // namespace

TEST(ComponentDownload, BeginResumesAndChunksAppend) {
  TempBase t;
  fs::path part = search_dir(t) / "download.part";
  write_text(part, "0123456789");
  auto begun = component::zq_component_begin("search", std::nullopt);
  ASSERT_TRUE(begun);
  EXPECT_EQ(*begun, 10u);  // an existing part file is the resume offset
  EXPECT_EQ(read_text(part), "0123456789");

  auto size = component::zq_component_write_chunk("search", vorelin::base64_encode("abc"), std::nullopt);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 13u);
  EXPECT_EQ(component::zq_component_part_size("search", std::nullopt), 13u);

  // "=" inside the text: refused, nothing written
  auto bad = component::zq_component_write_chunk("search", "YQ==YQ==", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("base64 解码失败: ")) << bad.error();
  EXPECT_EQ(read_text(part), "0123456789abc");

  // the page's bytes as they came (binary, any byte value), and a value that is neither
  std::vector<uint8_t> raw = {'\0', 0xff, '=', '\n'};
  auto binary = component::zq_component_write_chunk("search", vorelin::Json::binary(raw), std::nullopt);
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, 17u);
  EXPECT_EQ(read_text(part), std::string("0123456789abc\0\xff=\n", 17));
  auto number = component::zq_component_write_chunk("search", vorelin::Json(42), std::nullopt);
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().starts_with("base64 解码失败: ")) << number.error();
  EXPECT_EQ(fs::file_size(part), 17u);

  ASSERT_TRUE(component::zq_component_remove_part("search", std::nullopt));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(*component::zq_component_begin("search", std::nullopt), 0u);

  // tiers name their own part file; a blank tier is no tier
  ASSERT_TRUE(component::zq_component_write_chunk("translate", vorelin::base64_encode("zz"), "zh-ja"));
  EXPECT_EQ(read_text(t.data_dir() / "components" / "translate" / "translate-zh-ja.part"), "zz");
  EXPECT_EQ(*component::zq_component_begin("search", " "), 0u);
}

TEST(ComponentDownload, AChunkPastTheSizeGivenAtBeginIsRefusedWhole) {
  TempBase t;
  fs::path part = search_dir(t) / "download.part";
  auto chunk = [](const std::string& text) {
    return vorelin::Json::binary(std::vector<uint8_t>(text.begin(), text.end()));
  };
  ASSERT_EQ(*component::zq_component_begin("search", std::nullopt, 10), 0u);
  EXPECT_EQ(*component::zq_component_write_chunk("search", chunk("012345"), std::nullopt), 6u);
  auto past = component::zq_component_write_chunk("search", chunk("6789a"), std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "下载内容超出声明大小");
  EXPECT_EQ(read_text(part), "012345");  // nothing of the refused chunk
  EXPECT_EQ(*component::zq_component_write_chunk("search", vorelin::base64_encode("6789"), std::nullopt), 10u);
  EXPECT_EQ(component::zq_component_write_chunk("search", chunk("x"), std::nullopt).error(), "下载内容超出声明大小");

  // a resume finds the part file already past a smaller size: nothing more goes in
  ASSERT_EQ(*component::zq_component_begin("search", std::nullopt, 8), 10u);
  EXPECT_EQ(component::zq_component_write_chunk("search", chunk("y"), std::nullopt).error(), "下载内容超出声明大小");
  // the cap belongs to its part file: a tier's part is not held by the search package's size
  ASSERT_TRUE(component::zq_component_write_chunk("translate", chunk("0123456789ab"), "base"));
  // a begin without a size (an index entry without one) takes the cap away
  ASSERT_EQ(*component::zq_component_begin("search", std::nullopt), 10u);
  EXPECT_EQ(*component::zq_component_write_chunk("search", chunk("z"), std::nullopt), 11u);
}

TEST(ComponentDownload, UnknownIdsAndTiers) {
  TempBase t;
  EXPECT_EQ(component::zq_component_part_size("translate", "xx"), 0u);
  EXPECT_EQ(component::zq_component_part_size("foo", std::nullopt), 0u);
  EXPECT_EQ(component::zq_component_begin("translate", "xx").error(), "未知档位: xx");
  // the tier is checked before the id
  EXPECT_EQ(component::zq_component_begin("foo", "xx").error(), "未知档位: xx");
  EXPECT_EQ(component::zq_component_write_chunk("foo", "", std::nullopt).error(), "未知组件: foo");
  // finish checks the id first
  EXPECT_EQ(component::zq_component_finish("foo", "x", "xx").error(), "未知组件: foo");
  EXPECT_FALSE(fs::exists(t.data_dir() / "components" / "foo"));
}

TEST(ComponentDownload, FinishAcceptsOnlyTheIndexHash) {
  TempBase t;
  const std::string bytes = "package bytes";
  const std::string hash = component::sha256_hex(bytes);
  fs::path part = search_dir(t) / "download.part", staged = search_dir(t) / "search.zip";
  EXPECT_EQ(component::zq_component_finish("search", hash, std::nullopt).error(), "没有可安装的下载文件");

  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    std::string expect;
    bool accepted;
  } cases[] = {
      {"a wrong hash", component::sha256_hex("other"), false},
      {"an empty hash", "", false},
      {"white space alone", "  ", false},
      {"capitals with spaces", "  " + upper + " ", true},
  };
  // an index without a hash gives nothing to check against, and says so
  auto refusal = [](const std::string& expect) {
    return vorelin::trim_unicode(expect).empty() ? "组件索引缺少校验值，无法校验，未安装" : "校验失败，请重新下载";
  };
  for (auto& c : cases) {
    write_text(part, bytes);
    write_text(staged, "older package");
    auto r = component::zq_component_finish("search", c.expect, std::nullopt);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, bytes.size());
      EXPECT_EQ(read_text(staged), bytes) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), refusal(c.expect)) << c.what;
      EXPECT_EQ(read_text(staged), "older package") << c.what;
      EXPECT_EQ(*component::zq_component_begin("search", std::nullopt), 0u) << c.what;  // the part is gone
    }
    EXPECT_FALSE(fs::exists(part) && fs::file_size(part) > 0) << c.what;
  }
}

TEST(ComponentInstallFile, OnlyThePickedZipInstalls) {
  TempBase t;
  fs::path pkg = t / "pick" / "pkg.ZIP";
  write_zip(pkg, {zfile("run.py", "print()\n"), zdir("home/.cache/huggingface/hub/")});
  std::string hash = *component::file_sha256_hex(pkg);
  fs::path other = t / "pick" / "other.zip";
  fs::copy_file(pkg, other);
  fs::copy_file(pkg, t / "pick" / "pkg.zip");
  write_text(t / "pick" / "pkg.txt", "x");

  component::last_picked_zip.clear();
  EXPECT_EQ(component::zq_component_install_file("search", "1.0", pkg.string(), hash).error(),
            "请先通过「从文件安装」选择组件包");
  component::last_picked_zip.set(pkg);
  struct Case {
    const char* what;
    std::string id, version, path;
    const char* error;
  } cases[] = {
      {"an unknown id", "foo", "1.0", pkg.string(), "未知组件: foo"},
      {"a bad version", "search", "1 0", pkg.string(), "版本号无效"},
      {"a relative path", "search", "1.0", "pick/pkg.ZIP", "组件包路径无效"},
      {"a missing file", "search", "1.0", (t / "pick" / "none.zip").string(), "组件包路径无效"},
      {"a folder", "search", "1.0", (t / "pick").string(), "组件包路径无效"},
      {"another extension", "search", "1.0", (t / "pick" / "pkg.txt").string(), "请选择 .zip 组件包"},
      {"another file", "search", "1.0", other.string(), "请先通过「从文件安装」选择组件包"},
      {"the name in another case", "search", "1.0", (t / "pick" / "pkg.zip").string(),
       "请先通过「从文件安装」选择组件包"},
  };
  for (auto& c : cases)
    EXPECT_EQ(component::zq_component_install_file(c.id, c.version, c.path, hash).error(), c.error) << c.what;
  EXPECT_EQ(component::zq_component_install_file("search", "1.0", pkg.string(), "").error(),
            "组件索引缺少校验值，无法校验，未安装");

  // the picked file, named through a detour and with blanks around it
  std::string detour = " " + (t / "pick" / ".." / "pick" / "pkg.ZIP").string() + " ";
  auto r = component::zq_component_install_file("search", "1.0", detour, hash);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(component::component_current_version("search"), "1.0");
  EXPECT_EQ(read_text(search_dir(t) / "1.0" / "run.py"), "print()\n");
  EXPECT_TRUE(fs::exists(pkg));  // the picked file is never moved
  EXPECT_FALSE(fs::exists(search_dir(t) / "search.zip"));
}
