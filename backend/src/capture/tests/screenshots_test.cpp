// Screenshot files (their names, the size limit, never replacing a file, the
// errors), the toast's payload and placement, and the record command's
// checks on the path the toast hands back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../../../testing/temp_dir.h"
#include "capture/screenshots.h"
#include "common/base64.h"

namespace {

namespace fs = std::filesystem;
using capture::LocalStamp;
using testing_support::TempDir;

// Fields run from year down to milliseconds. The single digits and the 42 make missing zero
// padding visible in the names.
const LocalStamp kFeb3{2025, 2, 3, 9, 5, 7, 42};
// A clock that stands still: every save made with the same stamp wants the same file name, which
// is how the tests force a collision.
capture::ShotClock fixed(LocalStamp t) {
  return [t] { return t; };
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the files, not our temporaries.
std::vector<std::string> names_in(const fs::path& dir) {
  // Lists every entry, so a temporary file left behind would break the exact comparisons below.
  // Sorting is needed because directory iteration has no fixed order.
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Screenshots, NamesCarryTheLocalTimeToTheMillisecond) {
  EXPECT_EQ(capture::shot_stamp(kFeb3), "20250203_090507_042");
  EXPECT_EQ(capture::shot_file_name(kFeb3), "shot_20250203_090507_042.png");
  EXPECT_EQ(capture::shot_file_name(kFeb3, 2), "shot_20250203_090507_042_2.png");
  EXPECT_EQ(capture::shot_file_name({1999, 12, 31, 23, 59, 59, 999}), "shot_19991231_235959_999.png");
}

TEST(Screenshots, LocalClockIsInRange) {
  LocalStamp t = capture::local_now();
  EXPECT_GE(t.year, 2024);
  // Seconds may reach 60, which leaves room for a leap second.
  EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour < 24 && t.minute < 60 && t.second < 61 && t.millis >= 0 && t.millis < 1000);
}

TEST(Screenshots, WritesTheBytesUnchangedAndNeverReplacesAFile) {
  TempDir dir;
  const fs::path images = dir / "Vorelin_images";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  // Neither images nor its shots folder exists yet; the save has to create both.
  auto first = capture::save_screenshot(vorelin::base64_encode(png), images, fixed(kFeb3));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, images / "shots" / "shot_20250203_090507_042.png");
  EXPECT_EQ(read_all(*first), png);

  // the same millisecond twice more: suffixes, the first file kept
  auto second = capture::save_screenshot(vorelin::base64_encode("second"), images, fixed(kFeb3));
  // The suffix counts up from 1 until a free name is found: the second save takes _1, and the
  // third finds the plain name and _1 taken and gets _2.
  auto third = capture::save_screenshot(vorelin::base64_encode("third"), images, fixed(kFeb3));
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->filename(), "shot_20250203_090507_042_1.png");
  EXPECT_EQ(third->filename(), "shot_20250203_090507_042_2.png");
  EXPECT_EQ(read_all(*first), png);
  EXPECT_EQ(read_all(*second), "second");
  EXPECT_EQ(names_in(images / "shots"),
            (std::vector<std::string>{"shot_20250203_090507_042.png", "shot_20250203_090507_042_1.png",
                                      "shot_20250203_090507_042_2.png"}));
}

TEST(Screenshots, SizeLimitIsThirtyMebibytes) {
  TempDir dir;
  // The limit applies to the decoded bytes: 30 * 1024 * 1024 = 31,457,280. The base64 text for
  // them is a third longer, 41,943,040 characters, and must still be accepted.
  std::string at_limit(capture::kMaxShotBytes, 'p');
  auto saved = capture::save_screenshot(vorelin::base64_encode(at_limit), dir.path(), fixed(kFeb3));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(*saved), 31'457'280u);

  at_limit.push_back('p');
  // One byte over the limit, and a second later than the first save, so a file written by mistake
  // would show up under a name of its own.
  auto refused = capture::save_screenshot(vorelin::base64_encode(at_limit), dir.path(), fixed({2025, 2, 3, 9, 5, 8, 0}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "截图过大（>30MB），请缩小框选范围");
  EXPECT_EQ(names_in(dir / "shots"), std::vector<std::string>{"shot_20250203_090507_042.png"});
}

TEST(Screenshots, FailuresLeaveNothingInShots) {
  TempDir dir;
  auto bad = capture::save_screenshot("not base64!", dir.path(), fixed(kFeb3));
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the decoder's own detail follows it.
  EXPECT_EQ(bad.error().rfind("base64 解码失败: ", 0), 0u) << bad.error();
  // Decoding comes before the folder is made, so bad input leaves not even an empty shots behind.
  EXPECT_FALSE(fs::exists(dir / "shots"));

  // "AAAA" is valid base64, so the images folder is the only thing wrong here, and its error must
  // come through word for word.
  auto no_images = capture::save_screenshot("AAAA", vorelin::Result<fs::path>(vorelin::err("无法解析用户目录（HOME 未设置）")),
                                            fixed(kFeb3));
  ASSERT_FALSE(no_images);
  EXPECT_EQ(no_images.error(), "无法解析用户目录（HOME 未设置）");

  // "shots" is a plain file: the folder cannot be made, the file stays as it was
  testing_support::write_text(dir / "shots", "mine");
  auto blocked = capture::save_screenshot("AAAA", dir.path(), fixed(kFeb3));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("shots"), std::string::npos) << blocked.error();
  EXPECT_EQ(read_all(dir / "shots"), "mine");
  // The failed save must also leave no temporary file next to shots.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shots"});
}

TEST(Screenshots, ToastPayloadKeysInOrder) {
  // Success and failure carry the same five keys, with empty strings where a value does not apply,
  // so the page can read each key without checking that it exists.
  auto ok = capture::shot_toast_payload_json(fs::path("/p/shots/a.png"), kFeb3);
  EXPECT_EQ(ok.dump(), R"({"ok":true,"path":"/p/shots/a.png","thumbBase64":"","error":"","ts":"20250203_090507_042"})");
  auto failed = capture::shot_toast_payload_json(vorelin::Result<fs::path>(vorelin::err("写入失败")), kFeb3);
  EXPECT_EQ(failed.dump(), R"({"ok":false,"path":"","thumbBase64":"","error":"写入失败","ts":"20250203_090507_042"})");
}

TEST(Screenshots, ToastSitsAtTheRightEdgeCentredVertically) {
  struct Row {
    platform::ScreenArea monitor;
    double scale;
    int32_t x, y;
  };
  // At scale 1 the toast is 316 x 226 with a margin of 8, and all three grow with the scale. The
  // first row gives x = 1920 - 316 - 8 = 1596 and y = (1080 - 226) / 2 = 427. Positions count from
  // the monitor's own corner, so the one at -1280, -200 gives -1280 + 1280 - 324 = -324. At scale
  // 1.5 the height is 339, and the halved 370.5 is cut to 370.
  const Row rows[] = {
      {{0, 0, 1920, 1080}, 1.0, 1920 - 316 - 8, (1080 - 226) / 2},
      {{0, 0, 3840, 2160}, 2.0, 3840 - 632 - 16, (2160 - 452) / 2},
      {{960, 0, 960, 1080}, 1.0, 1920 - 324, 427},
      {{-1280, -200, 1280, 1024}, 1.0, -324, -200 + 399},
      {{0, 0, 300, 200}, 1.0, -24, -13},  // smaller than the toast: truncated toward zero
      {{0, 0, 1920, 1080}, 1.5, 1920 - 474 - 12, (1080 - 339) / 2},
  };
  for (const auto& r : rows) {
    auto p = capture::toast_position(r.monitor, r.scale);
    EXPECT_EQ(p.x, r.x) << r.monitor.left << " scale " << r.scale;
    EXPECT_EQ(p.y, r.y) << r.monitor.left << " scale " << r.scale;
  }
}

TEST(Screenshots, ToastMonitorFallsBackToThePointerThenTheFirst) {
  const platform::ScreenArea left{0, 0, 960, 1080}, right{960, 0, 960, 1080};
  const std::vector<platform::ScreenArea> both{left, right};
  // x = 1500 falls in the right monitor's range of 960 to 1920.
  const platform::PointerState on_right{1500, 300, false};
  using capture::toast_monitor;
  EXPECT_EQ(toast_monitor(right, left, std::nullopt, both), right) << "the overlay's monitor first";
  // The second area is no monitor from the list but lies inside the left one, so the monitor
  // around it is returned, even with the pointer on the right.
  EXPECT_EQ(toast_monitor(std::nullopt, platform::ScreenArea{100, 100, 800, 600}, on_right, both), left)
      << "then main's";
  EXPECT_EQ(toast_monitor(std::nullopt, std::nullopt, on_right, both), right) << "then the pointer's";
  EXPECT_EQ(toast_monitor(std::nullopt, std::nullopt, std::nullopt, both), left) << "then the first";
  // Without any monitors there is no answer, even though the other three arguments are given.
  EXPECT_EQ(toast_monitor(right, left, on_right, {}), std::nullopt);
}

class ShotPath : public ::testing::Test {
 protected:
  // Builds one entry for each kind of refusal: a file outside the images folder, a link in shots
  // that leads to it, a directory named like a picture, and a text file inside the images folder.
  void SetUp() override {
    images_ = dir_ / "Vorelin_images";
    fs::create_directories(images_ / "shots");
    testing_support::write_text(images_ / "shots" / "a.png", "png");
    testing_support::write_text(dir_ / "outside.png", "png");
    fs::create_directories(images_ / "x.png");
    fs::create_symlink(dir_ / "outside.png", images_ / "shots" / "link.png");
    testing_support::write_text(images_ / "notes.txt", "text");
  }
  TempDir dir_;
  fs::path images_;
};

TEST_F(ShotPath, RecordChecksRefuseWithTheirTexts) {
  struct Row {
    std::string path;
    const char* error;
  };
  // The link lies in shots but is judged by its target, so it gets the same text as the outside
  // file. The directory x.png gets past the place check and is refused for not being a file.
  // notes.txt is inside the images folder and a real file, yet still not accepted.
  const Row rows[] = {
      {"shots/a.png", "截图路径必须是绝对路径"},
      {(dir_ / "outside.png").string(), "路径不在允许范围内"},
      {(images_ / "shots" / "link.png").string(), "路径不在允许范围内"},
      {(images_ / "shots" / "gone.png").string(), "截图文件不存在"},
      {(images_ / "x.png").string(), "目标不是文件"},
      {(images_ / "notes.txt").string(), "路径不在允许范围内"},
  };
  for (const auto& r : rows) {
    auto got = capture::check_shot_path(r.path, images_);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error(), r.error) << r.path;
  }
  auto no_images = capture::check_shot_path((images_ / "shots" / "a.png").string(),
                                            vorelin::Result<fs::path>(vorelin::err("无法解析用户目录（HOME 未设置）")));
  EXPECT_EQ(no_images.error(), "无法解析用户目录（HOME 未设置）");
}

TEST_F(ShotPath, RecordHandsOnTheCanonicalPath) {
  // reached through a link to the images folder and a ".." inside it
  fs::create_directory_symlink(images_, dir_ / "pics");
  // Without resolving links and "..", this path would not start with the images folder's own path.
  auto got = capture::check_shot_path((dir_ / "pics" / "shots" / ".." / "shots" / "a.png").string(), images_);
  ASSERT_TRUE(got) << got.error();
  // The expected side is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(*got, fs::canonical(images_ / "shots" / "a.png"));
}

}  // namespace
