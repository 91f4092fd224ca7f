/*
 * Runs the copy, capture, toast and replace flows against an in-memory desktop, then checks the
 * popup's placement and the result and payload slots. A test sets a Desktop's clipboard and
 * selection, hands the flow its desk and emitter, and compares the recorded events, the clipboard
 * and what was typed. The replace backup lives outside the Desktop and outlasts a single call, so
 * the fixture drains it before each test, and a replace press has to come before the paste that
 * uses it.
 */
#include <gtest/gtest.h>

#include "translate/quick_translate.h"
#include "translate/selection.h"

namespace translate {
namespace {

using vorelin::Json;

// A clipboard and a target application on a fake clock: Ctrl+C puts the
// target's selection on the clipboard (when it has one), Ctrl+V types the
// clipboard into it.
struct Desktop {
  // No value means the clipboard holds no text, which is a different state from holding an empty
  // string.
  std::optional<std::string> clipboard;
  std::optional<std::string> selection;  // nothing: the target ignores Ctrl+C
  std::string typed;                     // what Ctrl+V put into the target
  // Goes up on a text write, a clear and a copy that found a selection; a test that expects 0
  // proves the clipboard was not touched.
  uint64_t owner_changes = 0;
  std::optional<uint64_t> active = 7;
  // Makes only the text write fail, leaving clipboard and counter as they were; clearing still
  // works.
  bool writes_fail = false;
  // Moves only when a flow sleeps through the desk, so waits cost no real time and elapsed time is
  // the sum of the sleeps.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> events;

  // The callbacks are matched to SelectionDesk by position, so their order matters. They hold a
  // pointer to this Desktop, which must outlive the desk; fields changed between two calls are
  // seen by both.
  SelectionDesk desk() {
    return SelectionDesk{
        [this] { return clipboard; },
        [this](std::string_view t) {
          if (writes_fail) return false;
          clipboard = std::string(t);
          ++owner_changes;
          return true;
        },
        [this] {
          clipboard.reset();
          ++owner_changes;
          return true;
        },
        [this] { return owner_changes; },
        [this](char key) {
          if (key == 'c' && selection) {
            clipboard = selection;
            ++owner_changes;
          }
          // The marker makes a paste from a cleared clipboard visible in the typed text, where an
          // empty string would pass unnoticed.
          if (key == 'v') typed += clipboard.value_or("<nothing>");
        },
        [this] { return active; },
        [this] { return clock; },
        [this](std::chrono::milliseconds d) { clock += d; },
    };
  }
  EmitToMain emit() {
    return [this](std::string_view event, const Json& payload) { events.push_back(std::string(event) + " " + payload.dump()); };
  }
};

struct SelectionFlows : ::testing::Test {
  Desktop d;
  void SetUp() override {
    Desktop scratch;
    // Restoring into a throwaway desktop uses up the backup without changing the clipboard of the
    // test's own desktop.
    clipboard_restore(scratch.desk());  // no backup left over from another test
  }
};

TEST_F(SelectionFlows, CopyKeepsOrRestoresTheUsersText) {
  struct Case {
    const char* name;
    std::optional<std::string> before, selection;
    bool restore;
    std::optional<std::string> text, after;
  };
  const Case cases[] = {
      {"selection, restored", "keep me", "Hello world", true, "Hello world", "keep me"},
      {"spaces are kept", "keep me", " Hello ", true, " Hello ", "keep me"},
      {"white space only is none", "keep me", "\u3000 ", true, std::nullopt, "keep me"},
      {"nothing selected", "keep me", std::nullopt, true, std::nullopt, "keep me"},
      {"no text before (an image): the copy stays", std::nullopt, "Hi", true, "Hi", "Hi"},
      {"not restored: the copy stays", "keep me", "Hi", false, "Hi", "Hi"},
      {"not restored, nothing usable", "keep me", " ", false, std::nullopt, "keep me"},
  };
  for (const auto& c : cases) {
    Desktop t;
    t.clipboard = c.before;
    t.selection = c.selection;
    SelectionCopy copy = copy_selection(c.restore, t.desk());
    EXPECT_EQ(copy.text, c.text) << c.name;
    // The earlier text is reported in each case, whether or not it was also put back.
    EXPECT_EQ(copy.previous, c.before) << c.name;
    EXPECT_EQ(t.clipboard, c.after) << c.name;
  }
}

TEST_F(SelectionFlows, NothingCopiedGivesUpAfterHalfASecond) {
  d.clipboard = "keep me";
  auto start = d.clock;
  quick_translate_toast_flow(d.emit(), d.desk());
  // The fake clock advances by whole sleeps, so the flow may overshoot the limit a little, but by
  // less than two polls.
  EXPECT_GE(d.clock - start, kCopyWait);
  EXPECT_LT(d.clock - start, kCopyWait + 2 * kCopyPoll);
  EXPECT_EQ(d.events, std::vector<std::string>{R"(quickTranslate:toast {"reason":"no-selection"})"});
}

TEST_F(SelectionFlows, ToastFlowAndCaptureCommandSendTheText) {
  d.clipboard = "keep me";
  d.selection = "Hello world";
  quick_translate_toast_flow(d.emit(), d.desk());
  EXPECT_EQ(quick_translate_capture(d.emit(), d.desk()), Json({{"ok", true}}));
  // The toast flow and the command send the same event when there is text, hence two equal
  // entries.
  EXPECT_EQ(d.events, std::vector<std::string>(2, R"(quickTranslate:capture {"text":"Hello world"})"));
  EXPECT_EQ(d.clipboard, "keep me");

  d.selection.reset();
  d.events.clear();
  EXPECT_EQ(quick_translate_capture(d.emit(), d.desk()), Json({{"ok", false}, {"reason", "no-selection"}}));
  EXPECT_TRUE(d.events.empty());  // the command answers; it sends no toast
}

TEST_F(SelectionFlows, EmptyCaptureLeavesTheClipboardAlone) {
  d.clipboard = "keep me";
  d.selection = "selected";
  // This flow gets no desk, so it sends an empty text although something is selected.
  quick_translate_capture_flow(d.emit());
  EXPECT_EQ(d.events, std::vector<std::string>{R"(quickTranslate:capture {"text":""})"});
  EXPECT_EQ(d.clipboard, "keep me");
  EXPECT_EQ(d.owner_changes, 0u);
}

TEST_F(SelectionFlows, ReplacePastesOverTheSelectionAndPutsTheUsersTextBack) {
  d.clipboard = "keep me";
  d.selection = "Hello";
  quick_translate_replace_flow(d.emit(), d.desk());
  EXPECT_EQ(d.events, std::vector<std::string>{R"(quickTranslate:replaceFlow {"text":"Hello"})"});
  // The copy stays on the clipboard between press and paste; "keep me" lives only in the backup
  // now.
  EXPECT_EQ(d.clipboard, "Hello");
  // A second press before the paste: the clipboard holds the first
  // selection now, and the user's text must not be lost to it.
  d.selection = "Hello again";
  quick_translate_replace_flow(d.emit(), d.desk());
  // The backup still holds "keep me", not "Hello"; the restore after the paste below proves it.
  EXPECT_TRUE(replace_backup_held());

  EXPECT_EQ(replace_selection_with("你好", d.desk()), Json({{"ok", true}}));
  EXPECT_EQ(d.typed, "你好");
  EXPECT_EQ(d.clipboard, "keep me");
  EXPECT_FALSE(replace_backup_held());
}

TEST_F(SelectionFlows, ReplaceWithoutTextBeforeLeavesTheClipboardEmpty) {
  d.selection = "Hello";
  quick_translate_replace_flow(d.emit(), d.desk());
  // The clipboard had no text before the press, so it is cleared afterwards instead of keeping
  // "Hello". Pasting from the cleared clipboard would have typed the "<nothing>" marker.
  EXPECT_EQ(replace_selection_with("", d.desk()), Json({{"ok", true}}));
  EXPECT_EQ(d.typed, "");
  EXPECT_EQ(d.clipboard, std::nullopt);
}

TEST_F(SelectionFlows, ReplaceTypesNothingUnlessTheCopiedWindowIsStillActive) {
  struct Case {
    const char* name;
    bool pressed;
    std::optional<uint64_t> active_at_paste;
  };
  // The press happens while window 7 is active. Window 9 or no window at paste time is a mismatch,
  // and without a press there is nothing to match, so even window 7 is refused.
  const Case cases[] = {{"focus moved", true, 9}, {"no window active", true, std::nullopt}, {"no press", false, 7}};
  for (const auto& c : cases) {
    Desktop t;
    t.clipboard = "keep me";
    t.selection = "Hello";
    if (c.pressed) quick_translate_replace_flow(t.emit(), t.desk());
    t.active = c.active_at_paste;
    EXPECT_EQ(replace_selection_with("你好", t.desk()), Json({{"ok", false}, {"reason", "focus-changed"}})) << c.name;
    EXPECT_EQ(t.typed, "") << c.name;
    EXPECT_EQ(t.clipboard, c.pressed ? std::optional<std::string>("keep me") : std::nullopt) << c.name;
    EXPECT_FALSE(replace_backup_held()) << c.name;
  }
}

TEST_F(SelectionFlows, FailedWriteRestoresWithoutPasting) {
  d.clipboard = "keep me";
  d.selection = "Hello";
  quick_translate_replace_flow(d.emit(), d.desk());
  // Switched on after the press, so a backup exists when the write fails. Sending Ctrl+V then
  // would type the "Hello" still on the clipboard.
  d.writes_fail = true;
  EXPECT_EQ(replace_selection_with("你好", d.desk()), Json({{"ok", false}, {"reason", "clipboard-write-failed"}}));
  EXPECT_EQ(d.typed, "");
  EXPECT_FALSE(replace_backup_held());
}

TEST_F(SelectionFlows, ReplacePressWithNothingSelectedKeepsAPendingBackup) {
  d.clipboard = "keep me";
  d.selection = "Hello";
  quick_translate_replace_flow(d.emit(), d.desk());
  d.selection.reset();
  // This press copies nothing and only reports it; the backup from the first press must survive
  // it.
  quick_translate_replace_flow(d.emit(), d.desk());
  EXPECT_EQ(d.events.back(), R"(quickTranslate:toast {"reason":"no-selection"})");
  ASSERT_TRUE(replace_backup_held());
  clipboard_restore(d.desk());
  EXPECT_EQ(d.clipboard, "keep me");
}

// The window's corner goes 12 right of and below the pointer, then is pulled back until the window
// fits the pointer's monitor. For pointer 1900,1000 that gives 1912,1012, limited to 1920-480=1440
// and 1080-420=660. A window 1200 wide on the right half would need x=720, which is off that
// monitor, so x stays at its left edge, 960. Without a size or a monitor only the 12 is added.
TEST(QuickTranslatePlacement, PointerPlusTwelveKeptOnThePointersMonitor) {
  using platform::ScreenArea;
  const std::vector<ScreenArea> one{{0, 0, 1920, 1080}};
  const std::vector<ScreenArea> halves{{0, 0, 960, 1080}, {960, 0, 960, 1080}};
  const host::Size window{480, 420};
  struct Case {
    const char* name;
    std::vector<ScreenArea> monitors;
    host::Position pointer;
    std::optional<host::Size> size;
    int32_t x, y;
  };
  const Case cases[] = {
      {"room enough", one, {100, 200}, window, 112, 212},
      {"bottom-right corner", one, {1900, 1000}, window, 1440, 660},
      {"right half, not the window's old monitor", halves, {1880, 500}, window, 1440, 512},
      {"left half's right edge", halves, {900, 500}, window, 480, 512},
      {"larger than the monitor: its corner stays on it", halves, {1000, 10}, host::Size{1200, 420}, 960, 22},
      {"size unknown", one, {1900, 1000}, std::nullopt, 1912, 1012},
      {"no monitors", {}, {1900, 1000}, window, 1912, 1012},
  };
  for (const auto& c : cases) {
    host::Position at = quick_translate_position(c.pointer, c.monitors, c.size);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
  }
}

// Reading the result empties its slot, so a second read gives an empty string; the payload can be
// read repeatedly.
TEST(QuickTranslateSlots, ResultIsTakenPayloadStays) {
  zq_set_quick_translate_result(R"({"ok":true,"text":"你好"})");
  EXPECT_EQ(zq_get_quick_translate_result(), R"({"ok":true,"text":"你好"})");
  EXPECT_EQ(zq_get_quick_translate_result(), "");
  zq_set_quick_translate_payload(R"({"text":"Hello"})");
  EXPECT_EQ(zq_get_quick_translate_payload(), R"({"text":"Hello"})");
  EXPECT_EQ(zq_get_quick_translate_payload(), R"({"text":"Hello"})");
}

}  // namespace
}  // namespace translate
