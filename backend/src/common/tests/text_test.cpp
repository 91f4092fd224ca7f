// Writing code points as UTF-8 at every length boundary.
#include <gtest/gtest.h>

#include "common/text.h"

TEST(AppendUtf8, WritesEachCodePointInTheShortestForm) {
  // Pairs sit on both sides of each change of length, such as 0x7FF and 0x800. The NUL case needs
  // an explicit count, as a plain literal would give an empty string.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x00, std::string(1, '\0')},   {0x41, "A"},
      {0x7F, "\x7F"},                 {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},            {0x800, "\xE0\xA0\x80"},
      {0x4E2D, "\xE4\xB8\xAD"},       {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},       {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},  {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    // Starting from "x" shows that existing text is kept.
    std::string out = "x";
    vorelin::append_utf8(out, cp);
    EXPECT_EQ(out, "x" + want) << std::hex << cp;
    EXPECT_TRUE(vorelin::is_valid_utf8(out)) << std::hex << cp;
  }
}
