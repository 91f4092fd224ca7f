// Accelerator texts as the pages and the defaults write them, read into
// modifiers and X keysyms; every text the host cannot read fails with the
// "cannot read" text naming it.
#include <gtest/gtest.h>

#include "host/global_shortcuts.h"

namespace {

// One row: a text and the reading expected of it. All four modifiers are compared, so one read in
// excess fails as surely as one missed.
struct Case {
  const char* text;
  bool ctrl, shift, alt, super;
  // Printable Latin-1 characters are their own keysym (É is 0xe9); characters beyond that are
  // 0x01000000 plus the code point, so 中 (U+4E2D) gives 0x01004e2d. Function keys run on from F1
  // at 0xffbe, which puts F24 at 0xffbe + 23 = 0xffd5.
  uint32_t keysym;
};

TEST(Accelerator, ReadsModifiersAndTheKey) {
  // Letters come out in lower case however they are written. The plus sign is both separator and
  // key: "Ctrl++" is Ctrl with '+', and "+" alone is the bare key.
  const Case cases[] = {
      {"Alt+M", false, false, true, false, 'm'},
      {"alt+m", false, false, true, false, 'm'},
      {"Ctrl+Shift+'", true, true, false, false, '\''},
      {"Ctrl+/", true, false, false, false, '/'},
      {"Shift+Alt+.", false, true, true, false, '.'},
      {"Control+Super+Space", true, false, false, true, 0x20},
      {"Alt+ ", false, false, true, false, 0x20},
      {"Ctrl+Tab", true, false, false, false, 0xff09},
      {"F1", false, false, false, false, 0xffbe},
      {"Ctrl+F24", true, false, false, false, 0xffd5},
      {"Alt+Arrowright", false, false, true, false, 0xff53},
      {"Alt+Left", false, false, true, false, 0xff51},
      {"Ctrl+ArrowUp", true, false, false, false, 0xff52},
      {"Ctrl++", true, false, false, false, '+'},
      {"+", false, false, false, false, '+'},
      {"Shift+!", false, true, false, false, '!'},
      {"Alt+1", false, false, true, false, '1'},
      {"Alt+É", false, false, true, false, 0xe9},
      {"Alt+×", false, false, true, false, 0xd7},
      {"Ctrl+中", true, false, false, false, 0x01004e2d},
  };
  for (const Case& c : cases) {
    auto a = host::parse_accelerator(c.text);
    // Stops the test here on a failed reading, before the lines below reach into the result.
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
    EXPECT_EQ(a->shift, c.shift) << c.text;
    EXPECT_EQ(a->alt, c.alt) << c.text;
    EXPECT_EQ(a->super, c.super) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
  }
}

TEST(Accelerator, RefusesWhatItCannotRead) {
  // Spaces around a text are not trimmed, function keys end at F24 and take no leading zero, and a
  // lone 0xff byte is not valid UTF-8.
  for (const char* text : {"", "Alt+NoSuchKey", "Alt+", "+M", "Alt++M", "Meta+M", "Hyper+M", "Ctrl+Alt", " Alt+M",
                           "Alt+M ", "Alt+ab", "F0", "F25", "F01", "Ctrl+\t", "Ctrl+++", "Alt+\xff"}) {
    auto a = host::parse_accelerator(text);
    ASSERT_FALSE(a) << "read: \"" << text << "\"";
    EXPECT_EQ(a.error(), host::accelerator_unreadable_text(text));
  }
  EXPECT_EQ(host::accelerator_unreadable_text("Alt+NoSuchKey"), "无法识别的快捷键：Alt+NoSuchKey");
  EXPECT_EQ(host::accelerator_taken_text("Alt+M"), "快捷键已被占用：Alt+M");
}

}  // namespace
