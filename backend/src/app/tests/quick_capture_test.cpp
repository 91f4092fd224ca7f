// The quick-capture slots: the prefill is taken once, the pending image is
// readable only while it is pending, and only a real image can be attached.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/quick_capture.h"
#include "store/file_commands.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Taking empties the slot, so a second take finds nothing until the prefill is set again. The slot
// outlives a single test, so the first check also needs that no earlier test in the same process
// left a prefill behind.
TEST(QuickCaptureSlots, PrefillIsTakenOnce) {
  EXPECT_FALSE(app::zq_take_quick_capture_prefill());
  app::quick_capture_prefill.set("第一行\n第二行");
  EXPECT_EQ(app::zq_take_quick_capture_prefill(), std::optional<std::string>("第一行\n第二行"));
  EXPECT_FALSE(app::zq_take_quick_capture_prefill());
  app::quick_capture_prefill.set("");
  EXPECT_FALSE(app::zq_take_quick_capture_prefill()) << "an empty text holds nothing";
}

// Both slots use the empty string for "nothing held": the getters answer it before any set, and
// the payload goes back to it by being set to "". The test ends with both slots empty, which later
// tests in the same process count on.
TEST(QuickCaptureSlots, PayloadAndImageRoundTrip) {
  EXPECT_EQ(app::zq_get_quick_capture_payload(), "");
  app::zq_set_quick_capture_payload(R"({"slots":[null,null,null,null]})");
  EXPECT_EQ(app::zq_get_quick_capture_payload(), R"({"slots":[null,null,null,null]})");
  app::zq_set_quick_capture_payload("");
  EXPECT_EQ(app::zq_get_quick_capture_payload(), "");

  EXPECT_EQ(app::zq_get_quick_capture_image(), "");
  app::quick_capture_image.set("/tmp/shot.png");
  EXPECT_EQ(app::zq_get_quick_capture_image(), "/tmp/shot.png");
  app::zq_clear_quick_capture_image();
  EXPECT_EQ(app::zq_get_quick_capture_image(), "");
}

// The columns are spliced into the text JSON.stringify gives for the whole
// snapshot (the texts below are the page's own).
TEST(QuickCaptureSlots, ColumnsBecomeTheWholeSnapshotsTextOrAreRefused) {
  // The input is four lines: the head object, then the ids, the names and the notes as JSON
  // arrays.
  struct Case {
    const char* columns;
    const char* whole;
  };
  // Entry i of the three arrays becomes node i, so "a,b" with the second name and note gives
  // {"id":"a,b","name":"","note":""}. Values are expected back as the text they came in, such as
  // 3.5 and null. Commas, brackets and escaped quotes sit inside strings to show that only those
  // outside a string separate values. With the head {} no comma may come before "nodes".
  const Case cases[] = {
      {"{\"slots\":[{\"id\":3,\"name\":\"丙\"},null,null,null],\"lastSlot\":2,\"lastTargetId\":null,"
       "\"history\":[{\"id\":1,\"name\":\"甲\",\"note\":\"\"}]}\n"
       "[1,\"a,b\",3.5,null]\n"
       "[\"逗,号 \\\"引号\\\" [括号] {花}\\n换行 \\\\\",\"\",null,\"\\\\\"]\n"
       "[\"x]\",\"\",\"😀\",\"\"]",
       "{\"slots\":[{\"id\":3,\"name\":\"丙\"},null,null,null],\"lastSlot\":2,\"lastTargetId\":null,"
       "\"history\":[{\"id\":1,\"name\":\"甲\",\"note\":\"\"}],\"nodes\":["
       "{\"id\":1,\"name\":\"逗,号 \\\"引号\\\" [括号] {花}\\n换行 \\\\\",\"note\":\"x]\"},"
       "{\"id\":\"a,b\",\"name\":\"\",\"note\":\"\"},"
       "{\"id\":3.5,\"name\":null,\"note\":\"😀\"},"
       "{\"id\":null,\"name\":\"\\\\\",\"note\":\"\"}]}"},
      {"{\"slots\":[]}\n[]\n[]\n[]", "{\"slots\":[],\"nodes\":[]}"},
      {"{}\n[7]\n[\"a\"]\n[\"\"]", "{\"nodes\":[{\"id\":7,\"name\":\"a\",\"note\":\"\"}]}"},
  };
  for (const auto& c : cases) {
    auto whole = app::quick_capture_payload_from_columns(c.columns);
    ASSERT_TRUE(whole) << c.columns << ": " << whole.error();
    EXPECT_EQ(*whole, c.whole);
  }

  // A known payload goes in first, so that each refusal can be seen to leave the slot as it was.
  app::zq_set_quick_capture_payload("before");
  const char* refused[] = {
      "{}\n[1,2]\n[\"a\"]\n[\"\",\"\"]",  // columns of different lengths
      "{}\n[1]\n[\"a\"]",                 // a column missing
      "[]\n[1]\n[\"a\"]\n[\"\"]",         // a head that is no object
      "{}\n[1]\n[\"a]\n[\"\"]",           // a string never closed
      "{}\n[1]\n[\"a\\\"]\n[\"\"]",       // its closing quote escaped
      "{}\n[1,,2]\n[\"a\",\"b\",\"c\"]\n[\"\",\"\",\"\"]",
      "{}\n[1,]\n[\"a\",\"b\"]\n[\"\",\"\"]",
      "{}\n[[1]\n[\"a\"]\n[\"\"]",
      "{}\n1\n[\"a\"]\n[\"\"]",
  };
  for (const char* columns : refused) {
    EXPECT_FALSE(app::zq_set_quick_capture_columns(columns)) << columns;
    EXPECT_EQ(app::zq_get_quick_capture_payload(), "before") << columns;
  }
  // Three empty columns agree in length, so they are accepted and give an empty node list rather
  // than a refusal.
  ASSERT_TRUE(app::zq_set_quick_capture_columns("{}\n[]\n[]\n[]"));
  EXPECT_EQ(app::zq_get_quick_capture_payload(), "{\"nodes\":[]}");
  app::zq_set_quick_capture_payload("");
}

TEST(QuickCaptureSlots, PendingImageIsReadableOnlyWhilePending) {
  TempDir tmp;
  const fs::path shot = tmp / "shot.png";
  // These bytes are no decodable picture, yet the read below succeeds: what is tested is which
  // path may be read, not the content.
  write_text(shot, "\x89PNG fake");
  EXPECT_FALSE(store::zq_read_image(shot.native())) << "outside every root";
  app::quick_capture_image.set(shot.native());
  auto read = store::zq_read_image(shot.native());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->empty());
  EXPECT_FALSE(store::zq_read_image((tmp / "other.png").native()));
  app::zq_clear_quick_capture_image();
  // The file is still on disk here, so this refusal comes from clearing the slot alone.
  EXPECT_FALSE(store::zq_read_image(shot.native()));
}

TEST(QuickCaptureSlots, OnlyAnExistingImageFileCanBeAttached) {
  TempDir tmp;
  write_text(tmp / "note.txt", "text");
  write_text(tmp / "shot.png", "png");
  // A directory with an image's extension shows that the name alone does not decide; it gets the
  // same error as a path that does not exist.
  fs::create_directory(tmp / "dir.png");
  host::App app;
  // The whole error text is compared, so each row also fixes which check answers: note.txt exists
  // and is absolute, and so reaches the check of its type.
  const std::pair<std::string, std::string> refused[] = {
      {"shot.png", "图片路径必须是绝对路径"},
      {(tmp / "missing.png").native(), "图片不存在: " + (tmp / "missing.png").native()},
      {(tmp / "dir.png").native(), "图片不存在: " + (tmp / "dir.png").native()},
      {(tmp / "note.txt").native(), "只能附加图片文件"},
  };
  for (const auto& [path, text] : refused) {
    auto r = app::zq_open_quick_capture_with_image(app, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), text);
    // This holds only if the slot was empty before the loop, as the tests above leave it.
    EXPECT_EQ(app::zq_get_quick_capture_image(), "") << "a refused path is never pending";
  }
}

}  // namespace
