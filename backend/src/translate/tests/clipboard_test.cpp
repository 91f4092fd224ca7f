// What a clipboard read hands out: cut at U+0000, ill-formed UTF-8 replaced.
#include <gtest/gtest.h>

#include <string>

#include "translate/clipboard.h"

namespace {

TEST(ClipboardText, CutAtNulAndRepairedAsARead) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"from clip", "from clip"},
      {"", ""},
      {std::string("ab\0cd", 5), "ab"},
      {std::string("\0rest", 5), ""},
      {"中文\n第二行", "中文\n第二行"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate::clipboard_text_from(c.raw), c.want) << c.raw;
}

}  // namespace
