// Lower case by Unicode's full mapping, as searches compare text.
#include <gtest/gtest.h>

#include "platform/platform.h"

TEST(LowercaseFull, MapsBeyondAscii) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Door DOOR", "door door"},
      {"ÄRGER im BÜRO", "ärger im büro"},
      {"GROẞ", "groß"},
      {"\u212A", "k"},   // the Kelvin sign
      {"İ", "i\u0307"},  // one letter becomes two
      {"ΟΔΟΣ", "οδος"},  // the final sigma
      {"中文，ABC。", "中文，abc。"},
      {"ＡＢ中", "ａｂ中"},                 // full-width capitals
      {"Ǆ", "ǆ"},
      {"A\0B"s, "a\0b"s},      // a NUL does not end the text
      {"X\xFFY", "x\uFFFDy"},  // a bad byte is replaced
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(platform::lowercase_full(c.in), c.out) << c.in;
}
