// The rules of the window queries over small records of window facts:
// handles, titles, bounds, the WindowInfo reply, whose window is ours and
// the full-screen guess.
#include <gtest/gtest.h>

#include "realtime/window_queries.h"

using namespace realtime;
using platform::FrameExtents;
using platform::ScreenArea;
using platform::WindowFacts;
using vorelin::Json;

// parse_hwnd strips a leading "+" and then wants digits, except that one "-" may stand first. So
// "+-5" fails: after the plus is gone, the minus is allowed by neither check.
// "9223372036854775808" is one above INT64_MAX and fails by overflow, while "-0" parses cleanly
// but gives 0, which is refused.
TEST(ParseHwnd, SignedDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"123", 123},
      {"  4194305 \t", 4194305},
      {"+5", 5},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"0x1f", std::nullopt},
      {"1f", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"+-5", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
  };
  // The text is printed in quotes so that a failing blank or empty case can still be told apart in
  // the output.
  for (auto& c : cases) EXPECT_EQ(parse_hwnd(c.text), c.want) << '"' << c.text << '"';
}

// The emoji is four bytes of UTF-8 but two UTF-16 units, so "a😀b" has a length of 4 in the units
// counted here.
TEST(CutUtf16, NeverSplitsAPair) {
  EXPECT_EQ(cut_utf16("a😀b", 1), "a");
  EXPECT_EQ(cut_utf16("a😀b", 2), "a");  // the pair would end past the limit
  EXPECT_EQ(cut_utf16("a😀b", 3), "a😀");
  EXPECT_EQ(cut_utf16("a😀b", 4), "a😀b");
  // Each of these characters takes three bytes but one unit: a limit of 3 keeps nine bytes.
  EXPECT_EQ(cut_utf16("中文标题", 3), "中文标");
  std::string long_title(300, 'x');
  EXPECT_EQ(cut_utf16(long_title, 120).size(), 120u);
  EXPECT_EQ(cut_utf16("ab\xff", 10), "ab\xEF\xBF\xBD");  // ill-formed bytes repaired first
}

TEST(ExeName, LowerCasedFileName) {
  EXPECT_EQ(exe_name("/usr/bin/Gedit"), "gedit");
  EXPECT_EQ(exe_name("/opt/Vorelin/VORELIN"), "vorelin");
  EXPECT_EQ(exe_name("plain"), "plain");
  // A path that ends in a slash has no file name, which gives the empty string that is_self treats
  // as unknown.
  EXPECT_EQ(exe_name("/dir/"), "");
}

TEST(IsSelf, SameProcessOrSameExecutableName) {
  const SelfIdentity self{4242, "vorelin"};
  EXPECT_TRUE(is_self(4242, "", self));
  EXPECT_TRUE(is_self(7, "vorelin", self));  // a second instance
  EXPECT_FALSE(is_self(7, "gedit", self));
  EXPECT_FALSE(is_self(7, "", self));
  // Two empty names are equal as strings but must not count as a match, or a window with an
  // unreadable executable would pass for ours.
  EXPECT_FALSE(is_self(7, "", SelfIdentity{4242, ""}));
  // The same holds for process id 0 on both sides: it means unknown, not equal.
  EXPECT_FALSE(is_self(0, "", SelfIdentity{0, ""}));
}

namespace {

// With its frame this window starts at 201 - 1 = 200 and 326 - 26 = 300, and measures 900 + 1 + 1
// = 902 by 400 + 26 + 1 = 427. Tests copy these facts and change one or two fields.
WindowFacts target() {
  WindowFacts f;
  f.id = 4194305;
  f.pid = 777;
  f.title = "Target Doc";
  f.client = ScreenArea{201, 326, 900, 400};
  f.frame = FrameExtents{1, 1, 26, 1};
  f.mapped = true;
  return f;
}

const std::vector<ScreenArea> kTwoMonitors = {{0, 0, 960, 1080}, {960, 0, 960, 1080}};

}  // namespace

TEST(WindowInfo, TheReplyInItsKeyOrder) {
  auto info = window_info(target(), "e2e_text_window", SelfIdentity{1, "vorelin"}, kTwoMonitors);
  ASSERT_TRUE(info);
  // The whole text is compared, so a change in the order of keys fails here too. The handle is a
  // string while the pid is a number.
  EXPECT_EQ(info->dump(), R"({"hwnd":"4194305","pid":777,"exe":"e2e_text_window","title":"Target Doc",)"
                          R"("rect":{"x":200,"y":300,"w":902,"h":427},"minimized":false,"self":false,"src":"dwm",)"
                          R"("screen":{"x":0,"y":0,"w":960,"h":1080}})");
}

TEST(WindowInfo, BoundsScreenAndRefusals) {
  const SelfIdentity self{1, "vorelin"};
  WindowFacts bare = target();
  bare.frame.reset();
  // The left edge at 1000 lies past 960, where the second monitor begins, so that one is expected
  // as the screen.
  bare.client = ScreenArea{1000, 10, 300, 200};
  auto info = window_info(bare, "", self, kTwoMonitors);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["src"], "win");
  EXPECT_EQ((*info)["rect"].dump(), R"({"x":1000,"y":10,"w":300,"h":200})");
  EXPECT_EQ((*info)["screen"].dump(), R"({"x":960,"y":0,"w":960,"h":1080})");
  // Without a monitor list the reply is still given, with a null screen.
  EXPECT_TRUE(window_info(bare, "", self, {})->at("screen").is_null());

  WindowFacts shell = target();
  shell.shell = true;
  EXPECT_FALSE(window_info(shell, "", self, kTwoMonitors));
  WindowFacts no_pid = target();
  no_pid.pid = 0;
  EXPECT_FALSE(window_info(no_pid, "", self, kTwoMonitors));
  WindowFacts empty = target();
  // The frame has to go as well: its extents alone would make the zero-width client 0 + 1 + 1 = 2
  // pixels wide, and the window would not be refused.
  empty.frame.reset();
  empty.client.width = 0;
  EXPECT_FALSE(window_info(empty, "", self, kTwoMonitors));

  WindowFacts mine = target();
  // 119 letters and a pair make 121 units, one more than the title limit of 120. The pair is
  // dropped whole, leaving 119.
  mine.title = std::string(119, 'a') + "😀";
  // The pids differ (777 and 1), so "self" comes from the executable name alone.
  auto own = window_info(mine, "vorelin", self, kTwoMonitors);
  EXPECT_TRUE((*own)["self"].get<bool>());
  EXPECT_EQ((*own)["title"].get<std::string>(), std::string(119, 'a'));
}

TEST(FsGuess, EdgesWithinTwoPixels) {
  const ScreenArea m{960, 0, 960, 1080};
  struct Case {
    ScreenArea rect;
    bool want;
  };
  // The right and bottom edges are sums, so a shift on the left needs a matching width to test one
  // edge alone: 963 + 957 is still 1920, and only the left edge is off. In the last case 960 + 963
  // = 1923 is 3 past 1920.
  const Case cases[] = {
      {{960, 0, 960, 1080}, true},  {{962, 2, 956, 1076}, true},  // 2 px in at every edge
      {{958, -2, 964, 1084}, true},                               // 2 px out
      {{963, 0, 957, 1080}, false},                               // 3 px short on the left
      {{960, 0, 960, 1077}, false},                               // 3 px short at the bottom
      {{960, 0, 963, 1080}, false},                               // 3 px past on the right
  };
  for (auto& c : cases) EXPECT_EQ(fs_guess(true, m, true, c.rect), c.want) << c.rect.left << "," << c.rect.width;
  EXPECT_FALSE(fs_guess(false, m, true, m));            // not in front
  EXPECT_FALSE(fs_guess(true, m, false, m));            // framed and not full-screen
  EXPECT_FALSE(fs_guess(true, std::nullopt, true, m));  // no monitor known
}

TEST(CursorPosReply, NumbersOrNull) {
  EXPECT_EQ(to_reply(CursorPos{123, 456}).dump(), R"({"x":123.0,"y":456.0})");
  // A coordinate that is not a number becomes null without affecting the other one.
  EXPECT_EQ(to_reply(CursorPos{200, std::nan("")}).dump(), R"({"x":200.0,"y":null})");
}
