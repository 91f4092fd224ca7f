/*
 * Checks how dragged nodes become files and reach another program through the clipboard, and how
 * the drag's start picks its monitor. The first tests take the steps one by one: file names,
 * folder name, payload, clipboard formats, folder and files, the last two on a real temporary
 * directory. The drop as a whole then runs against FakeWorld, which stands in for pointer,
 * windows, clipboard and clock and logs each call as text, so that the order of calls can be
 * compared. The last tests feed fixed pointers and monitors to the placement code and check the
 * JSON reply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/ghost_drag.h"
#include "app/ghost_drop.h"
#include "temp_dir.h"

using editor::GhostNode;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> names_of(const std::vector<GhostNode>& nodes) { return editor::drop_file_names(nodes); }

// lstat looks at the entry itself and not at a link's target. The mask drops the file-type bits
// and leaves the permissions, and a failed call gives 0, which no expectation here accepts.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// Each row is one batch, with its names in the order of its nodes. Names clash only with their
// extension included: "笔记.md" and "笔记.txt" stand side by side, and the third node gets " (2)"
// because its ".txt" name is taken. Only the exact format "md" gives ".md"; "MD" and "markdown"
// give ".txt".
TEST(GhostDropNames, CleanedNumberedUnderCaseFoldingAndCutToFit) {
  struct Case {
    std::vector<GhostNode> nodes;
    std::vector<std::string> names;
  } cases[] = {
      {{{"Plan", "", ""}, {"plan", "", ""}, {"PLAN", "", ""}}, {"Plan.txt", "plan (2).txt", "PLAN (3).txt"}},
      {{{"a/b:c", "", ""}}, {"a_b_c.txt"}},
      {{{"\\*?\"<>|", "", ""}}, {"_______.txt"}},
      {{{" \t\u3000 ", "", ""}, {"", "", ""}}, {"节点.txt", "节点 (2).txt"}},
      {{{"笔记", "# x", "md"}, {"笔记", "", "MD"}, {"笔记", "", "markdown"}}, {"笔记.md", "笔记.txt", "笔记 (2).txt"}},
      // line breaks and other controls inside the name; those at the ends are trimmed as white space
      {{{" 甲\n乙\t丙\x7f丁\u0085戊 \n", "", ""}, {std::string("x\0y", 3), "", ""}}, {"甲_乙_丙_丁_戊.txt", "x_y.txt"}},
      // full case folding: ß folds to ss
      {{{"Straße", "", ""}, {"STRASSE", "", ""}}, {"Straße.txt", "STRASSE (2).txt"}},
      // a taken number is skipped
      {{{"a", "", ""}, {"a (2)", "", ""}, {"A", "", ""}}, {"a.txt", "a (2).txt", "A (3).txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.nodes), c.names) << c.names[0];
}

TEST(GhostDropNames, ALongChineseNameIsCutAtACharacterSoEvenItsNumberedNameFits) {
  const std::string longName = repeat("长", 120);  // 360 bytes
  // The same long name twice forces a number onto the second, and the two-byte letter tries the
  // cut with another character width and the shorter extension.
  auto names = names_of({{longName, "", ""}, {longName, "", ""}, {repeat("é", 200), "", "md"}});
  for (const auto& n : names) EXPECT_LE(n.size(), 255u) << n;
  // 255 - ".txt" - room for " (n)": 241 bytes, 80 whole characters
  EXPECT_EQ(names[0], repeat("长", 80) + ".txt");
  // 80 characters of 3 bytes are 240, and " (2)" and ".txt" add 4 each: 248 bytes, within the
  // limit of 255. Both names are cut to the same length, so the number never needs a further cut.
  EXPECT_EQ(names[1], repeat("长", 80) + " (2).txt");
  // ".md" is one byte shorter than ".txt", so the stem may take 242 bytes, which is 121 letters of
  // 2 bytes.
  EXPECT_EQ(names[2], repeat("é", 121) + ".md");  // 242 bytes would split a character
}

// The expected digits equal nanos xor (pid × 0x9e3779b1), kept to 32 bits. With pid 1, 0x12345678
// xor 0x9e3779b1 is 8c032fc9; with pid 3 the product 0x1daa66d13 loses its leading 1. Zeros show
// that the digits are padded to eight.
TEST(GhostDropFolder, NameIsTheTimeAndEightHexDigits) {
  struct Case {
    uint64_t ms;
    uint32_t nanos, pid;
    const char* name;
  } cases[] = {
      {1700000000123, 0, 0, "1700000000123-00000000"},
      {1, 0x12345678, 1, "1-8c032fc9"},
      {42, 0, 3, "42-daa66d13"},  // the product wraps at 32 bits
      {1700000000999, 999999999, 4242, "1700000000999-88a4bf0d"},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::drop_folder_name(c.ms, c.nanos, c.pid), c.name);
}

// Fields the reader does not know are skipped and may even repeat, as "color" does, while a known
// field given twice is an error. A missing "text" or "note" reads as empty, but null is refused
// like a wrong type.
TEST(GhostDropPayload, ReadsNodesAndRefusesWhatCannotBeRead) {
  struct Case {
    std::string json;
    std::optional<std::vector<GhostNode>> nodes;  // nothing: an error
    std::string error_start = "";
  } cases[] = {
      {R"({"nodes":[{"text":"甲","note":"n","noteFormat":"md","color":"#fff"},{"text":"乙"}],"v":1})",
       std::vector<GhostNode>{{"甲", "n", "md"}, {"乙", "", ""}}},
      {R"({"nodes":[]})", std::vector<GhostNode>{}},
      {R"({"nodes":[{"color":"#1","color":"#2","x":{"text":1,"text":2}}]})", std::vector<GhostNode>{{"", "", ""}}},
      {R"({"nodes":[{"text":"a","text":"b"}]})", std::nullopt, "duplicate field `text`"},
      {R"({"nodes":[{"noteFormat":"md","note":"","noteFormat":"txt"}]})", std::nullopt,
       "duplicate field `noteFormat`"},
      {R"({"nodes":[],"nodes":[]})", std::nullopt, "duplicate field `nodes`"},
      {R"({"items":[]})", std::nullopt, "missing field `nodes`"},
      {R"({"nodes":{}})", std::nullopt, "invalid type"},
      {R"({"nodes":[{"text":5}]})", std::nullopt, "invalid type"},
      {R"({"nodes":[{"note":null}]})", std::nullopt, "invalid type"},
      {R"({"nodes":["a"]})", std::nullopt, "invalid type"},
      {R"([])", std::nullopt, "invalid type"},
      {R"({"nodes":[)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = editor::parse_ghost_payload(c.json);
    if (c.nodes) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->nodes, *c.nodes) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      // Only the start of the message is compared. Rows without an expected start have an empty
      // one, which every message matches, so they check just that reading fails.
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.json << ": " << r.error();
    }
  }
}

// The two formats differ in their line ends: the URI list closes each line with CR LF, the last
// one included, while the other starts with the word "copy", separates with LF and ends without
// one. "#" and "%" must be escaped, or a reader would take them for a fragment or an escape.
TEST(GhostDropClipboard, FileListAsUriListAndCopiedFiles) {
  auto formats = editor::file_list_formats({"/tmp/拖出/计划 1.txt", "/tmp/a#b%.md"});
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].target, "text/uri-list");
  EXPECT_EQ(formats[0].bytes,
            "file:///tmp/%E6%8B%96%E5%87%BA/%E8%AE%A1%E5%88%92%201.txt\r\n"
            "file:///tmp/a%23b%25.md\r\n");
  EXPECT_EQ(formats[1].target, "x-special/gnome-copied-files");
  EXPECT_EQ(formats[1].bytes,
            "copy\nfile:///tmp/%E6%8B%96%E5%87%BA/%E8%AE%A1%E5%88%92%201.txt\nfile:///tmp/a%23b%25.md");
}

TEST(GhostDropFolder, PrivateFoldersUnderAPrivateRootThatIsNeverALink) {
  TempDir tmp;
  auto root = tmp / "Kestova_dragout";
  ::umask(022);
  // Under a umask of 022 a folder made with default rights would be 0755, so 0700 shows that the
  // rights are set on purpose, on the root as well as on the folder in it.
  auto first = editor::make_drop_folder(root, "1-00000000");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*first), 0700u);
  auto again = editor::make_drop_folder(root, "1-00000000");  // never an existing folder
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("创建临时目录失败: ", 0), 0u);

  ::chmod(root.c_str(), 0755);  // ours but open: closed again
  // A fresh folder name, so that success depends only on the root that already exists.
  ASSERT_TRUE(editor::make_drop_folder(root, "2-00000000"));
  EXPECT_EQ(mode_of(root), 0700u);

  // The link leads to a real, writable folder, so making the drop folder would work if the link
  // were followed. That the folder stays empty shows that the refusal comes before anything is
  // created behind it.
  auto elsewhere = tmp / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  auto link = tmp / "linked";
  std::filesystem::create_directory_symlink(elsewhere, link);
  ASSERT_FALSE(editor::make_drop_folder(link, "3-00000000"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The CR LF inside the note must arrive byte for byte. The third node is numbered because of the
// first one's "甲.txt"; the second, "甲.md", is no clash.
TEST(GhostDropFiles, NotesAsTheyAreAndEmptyNotesAsEmptyFiles) {
  TempDir tmp;
  auto files = editor::write_drop_files(tmp.path(), {{"甲", "第一行\r\n第二行", ""}, {"甲", "", "md"}, {"甲", "", ""}});
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0], tmp / "甲.txt");
  EXPECT_EQ(read_text((*files)[0]), "第一行\r\n第二行");
  EXPECT_EQ((*files)[1], tmp / "甲.md");
  EXPECT_EQ(std::filesystem::file_size((*files)[1]), 0u);
  EXPECT_EQ((*files)[2], tmp / "甲 (2).txt");

  // Numbering looks only at the names of its own batch. A file already on disk gets no number but
  // makes the write fail, and its content stays.
  auto clash = editor::write_drop_files(tmp.path(), {{"甲", "x", ""}});  // never over an existing file
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().rfind("写临时文件失败: ", 0), 0u);
  EXPECT_EQ(read_text(tmp / "甲.txt"), "第一行\r\n第二行");
}

// ---------------------------------------------------------------- the drop's steps

namespace {

// A world that records what the drop does to it.
struct FakeWorld {
  // The defaults describe a drop that succeeds: a pointer at 310,420, a window under it, text on
  // the clipboard and a clipboard that can be taken. Each test changes only what it is about.
  TempDir tmp;
  std::vector<std::string> steps;
  std::optional<platform::PointerState> pointer = platform::PointerState{310, 420, false};
  bool window_there = true;
  std::optional<std::string> clipboard = "hello";
  host::ClipboardTake take = host::ClipboardTake::Taken;
  std::vector<host::ClipboardFormat> taken;
  // Has no value until end is called, which tells a drop that never ended from one that ended as
  // cancelled (false).
  std::optional<bool> ended;

  // The callbacks hold a pointer to this FakeWorld, so it must outlive the DropIo. They copy
  // `say`, which is a local of this method.
  editor::DropIo io() {
    editor::DropIo io;
    auto say = [this](std::string s) { steps.push_back(std::move(s)); };
    io.pointer = [this, say] {
      say("pointer");
      return pointer;
    };
    io.hide_overlay = [say] { say("hide"); };
    // Only logs the pause, so the tests do not wait and can still check its length and place.
    io.sleep = [say](std::chrono::milliseconds ms) { say("sleep " + std::to_string(ms.count())); };
    io.front_window_at = [this, say](int32_t x, int32_t y) {
      say("front " + std::to_string(x) + "," + std::to_string(y));
      return window_there;
    };
    io.read_text = [this, say] {
      say("read");
      return clipboard;
    };
    io.take_clipboard = [this, say](std::vector<host::ClipboardFormat> f) {
      say("take");
      taken = std::move(f);
      return take;
    };
    io.click_at = [say](int32_t x, int32_t y) { say("click " + std::to_string(x) + "," + std::to_string(y)); };
    io.paste = [say] { say("paste"); };
    io.write_text = [say](std::string_view t) {
      say("write " + std::string(t));
      return true;
    };
    io.empty_clipboard = [say] {
      say("empty");
      return true;
    };
    io.end = [this, say](bool dropped) {
      say(dropped ? "end dropped" : "end cancelled");
      ended = dropped;
    };
    // Root and folder name are not logged, so they are missing from the expected steps. The fixed
    // name lets folder() tell where the files must be.
    io.root = [this] { return std::optional<std::filesystem::path>(tmp / "Kestova_dragout"); };
    io.folder_name = [] { return std::string("1-0000abcd"); };
    return io;
  }
  std::filesystem::path folder() const { return tmp / "Kestova_dragout" / "1-0000abcd"; }
};

// The two names differ only in case, so a drop of this payload also goes through the numbering:
// "Plan.txt" and "plan (2).txt".
const std::string kTwoNotes = R"({"nodes":[{"text":"Plan","note":"one"},{"text":"plan","note":"two","noteFormat":"txt"}]})";

}  // namespace

TEST(GhostDrop, WritesListsClicksPastesThenPutsTheTextBack) {
  FakeWorld w;
  const uint32_t generation = editor::ghost_generation.load();
  auto r = editor::ghost_drop_into_target(kTwoNotes, w.io());
  ASSERT_TRUE(r) << r.error();
  // The order is the point. The overlay is hidden before the window under the pointer is sought,
  // the old text is read before the clipboard is taken, and it is written back only 1000 ms after
  // the paste, so that the target has time to fetch the files.
  EXPECT_EQ(w.steps, (std::vector<std::string>{"pointer", "hide", "sleep 120", "front 310,420", "sleep 100", "read",
                                               "take", "click 310,420", "sleep 50", "paste", "sleep 1000",
                                               "write hello", "end dropped"}));
  EXPECT_GT(editor::ghost_generation.load(), generation);  // a pending show cannot bring the overlay back
  EXPECT_EQ(read_text(w.folder() / "Plan.txt"), "one");
  EXPECT_EQ(read_text(w.folder() / "plan (2).txt"), "two");
  ASSERT_EQ(w.taken.size(), 2u);
  // The URIs are put together by hand with only the space escaped, so this holds as long as the
  // temporary directory's path has no character that needs escaping.
  EXPECT_EQ(w.taken[0].bytes, "file://" + (w.folder() / "Plan.txt").string() + "\r\nfile://" +
                                  (w.folder() / "plan%20(2).txt").string() + "\r\n");
}

// No text at all and an empty text are treated alike: there is nothing to put back, and the file
// list must not stay on the clipboard.
TEST(GhostDrop, EmptiesTheClipboardAfterwardsWhenItHeldNoText) {
  for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FakeWorld w;
    w.clipboard = before;
    ASSERT_TRUE(editor::ghost_drop_into_target(kTwoNotes, w.io()));
    // The last step is "end dropped", so the one before it is what was done to the clipboard.
    EXPECT_EQ(w.steps[w.steps.size() - 2], "empty");
    EXPECT_EQ(w.ended, true);
  }
}

TEST(GhostDrop, WithoutThePointerNoWindowIsFrontedOrClickedButTheKeysGo) {
  FakeWorld w;
  w.pointer.reset();
  ASSERT_TRUE(editor::ghost_drop_into_target(kTwoNotes, w.io()));
  EXPECT_EQ(w.steps, (std::vector<std::string>{"pointer", "hide", "sleep 120", "read", "take", "paste", "sleep 1000",
                                               "write hello", "end dropped"}));
  FakeWorld bare;  // no window under the pointer: no pause for it
  bare.window_there = false;
  ASSERT_TRUE(editor::ghost_drop_into_target(kTwoNotes, bare.io()));
  // The steps before it are pointer, hide, sleep 120 and front, so index 4 is where "sleep 100"
  // would be if a window had been found.
  EXPECT_EQ(bare.steps[4], "read");
}

// Unreadable payloads and an empty node list share one outcome: the call succeeds, and ending as
// cancelled is its only step. Not even the pointer is asked for, so the payload must be judged
// before everything else.
TEST(GhostDrop, NothingToDropEndsAsCancelledWithNothingWrittenAndTheClipboardUntouched) {
  for (const char* payload : {"", "{", R"({"nodes":[]})", R"({"nodes":[{"text":"a","text":"b"}]})", R"({})"}) {
    FakeWorld w;
    ASSERT_TRUE(editor::ghost_drop_into_target(payload, w.io())) << payload;
    EXPECT_EQ(w.steps, std::vector<std::string>{"end cancelled"}) << payload;
    EXPECT_FALSE(std::filesystem::exists(w.tmp / "Kestova_dragout")) << payload;
  }
}

// The clipboard is taken after the files are written, so a failure there has to remove them again.
// The old text is not written back, since the clipboard never changed hands.
TEST(GhostDrop, AClipboardThatCannotBeTakenRemovesTheFolderAndEndsAsCancelled) {
  struct Case {
    host::ClipboardTake take;
    const char* error;
  } cases[] = {{host::ClipboardTake::Refused, "SetClipboardData failed"},
               {host::ClipboardTake::NoAnswer, "OpenClipboard failed"}};
  for (const auto& c : cases) {
    FakeWorld w;
    w.take = c.take;
    auto r = editor::ghost_drop_into_target(kTwoNotes, w.io());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(w.folder()));
    EXPECT_EQ(w.steps.back(), "end cancelled");
    // Clicks and writes are logged with their arguments, so they are matched by prefix and "paste"
    // as a whole.
    for (const auto& s : w.steps) EXPECT_TRUE(s != "paste" && s.rfind("click", 0) != 0 && s.rfind("write", 0) != 0) << s;
  }
}

TEST(GhostDrop, AFolderThatCannotBeMadeRejectsBeforeTheClipboardIsTaken) {
  FakeWorld w;
  // A plain file in the root's place makes creating the folder fail whatever rights the test runs
  // with.
  testing_support::write_text(w.tmp / "Kestova_dragout", "a file where the root should be");
  auto r = editor::ghost_drop_into_target(kTwoNotes, w.io());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建临时目录失败: ", 0), 0u) << r.error();
  EXPECT_EQ(w.steps.back(), "read");  // the page cancels on the rejection
  // Tests that there is no value, not that the value is false: end was not called at all.
  EXPECT_FALSE(w.ended);
}

// ---------------------------------------------------------------- the start

TEST(GhostStart, MonitorUnderThePointerWithItsFallbacks) {
  using platform::PointerState;
  using platform::ScreenArea;
  // Two monitors side by side: x from 0 to 1279 is the first, from 1280 to 3199 the second, so
  // 1500,300 lies on the second.
  const std::vector<ScreenArea> two{{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
  // Expected when there is no pointer, the list fails or is empty, or the monitor has no width.
  // The cursor's left and top are then 0.
  const ScreenArea fallback{0, 0, 1920, 1080};
  struct Case {
    std::optional<PointerState> pointer;
    vorelin::Result<std::vector<ScreenArea>> monitors;
    std::optional<double> scale;
    std::optional<PointerState> again;
    ScreenArea monitor;
    editor::GhostMonitor cursor;
  } cases[] = {
      {PointerState{1500, 300}, two, 2.0, PointerState{1501, 302}, two[1], {1501, 302, 1280, 0, 2.0}},
      {PointerState{4000, 2000}, two, 1.0, PointerState{4000, 2000}, two[1], {4000, 2000, 1280, 0, 1.0}},
      {std::nullopt, two, 1.0, PointerState{5, 6}, fallback, {5, 6, 0, 0, 1.0}},
      {PointerState{1500, 300}, vorelin::err("打开显示失败"), std::nullopt, PointerState{1500, 300}, fallback,
       {1500, 300, 0, 0, 1.0}},
      {PointerState{10, 10}, std::vector<ScreenArea>{}, 1.0, PointerState{10, 10}, fallback, {10, 10, 0, 0, 1.0}},
      {PointerState{10, 10}, std::vector<ScreenArea>{{0, 0, 0, 1080}}, 1.0, PointerState{10, 10}, fallback,
       {10, 10, 0, 0, 1.0}},
      {PointerState{1500, 300}, two, 1.0, std::nullopt, two[1], {1280, 0, 1280, 0, 1.0}},
  };
  for (const auto& c : cases) {
    // The first pointer picks the monitor and the second gives the cursor's position: 1500,300
    // chooses, 1501,302 is reported. Without a second reading the monitor's corner 1280,0 is used,
    // and a missing scale becomes 1. A pointer outside both monitors, 4000,2000, still gets the
    // second.
    auto p = editor::ghost_place(c.pointer, c.monitors, c.scale, c.again);
    EXPECT_EQ(p.monitor, c.monitor);
    EXPECT_EQ(p.cursor, c.cursor);
  }
}

// The whole text is compared, so the order of the keys counts too. JSON has no way to write NaN,
// and the reply carries null in its place.
TEST(GhostStart, CursorReplyKeepsItsKeysAndHasNoNonFiniteScale) {
  EXPECT_EQ(editor::ghost_cursor_json({1, 2, 3, 4, 1.5}).dump(), R"({"x":1,"y":2,"left":3,"top":4,"scale":1.5})");
  EXPECT_EQ(editor::ghost_cursor_json({0, 0, 0, 0, std::nan("")}).dump(), R"({"x":0,"y":0,"left":0,"top":0,"scale":null})");
}
