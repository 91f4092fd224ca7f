#include <gtest/gtest.h>

#include "common/base64.h"

using vorelin::base64_decode;
using vorelin::base64_encode;

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // Every length around the six-byte steps, and every byte value, round-trips.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n <= all.size(); ++n) {
    std::string in = all.substr(all.size() - n);
    EXPECT_EQ(*base64_decode(base64_encode(in)), in) << n;
  }
  EXPECT_EQ(base64_encode("Vorelin!"), "Vm9yZWxpbiE=");
}

TEST(Base64, DecodingAcceptsOnlyCanonicalText) {
  EXPECT_EQ(*base64_decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(*base64_decode("+/+/"), std::string("\xfb\xff\xbf", 3));
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", " Zm9v", "data:;base64,Zm9v", "Zm9v===="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // the first symbol outside the alphabet is named, in a whole group or in the tail
  EXPECT_EQ(base64_decode("Zm9vY!F*").error(), "invalid symbol '!' at offset 5");
  EXPECT_EQ(base64_decode("Zm9vYm-=").error(), "invalid symbol '-' at offset 6");
  EXPECT_EQ(base64_decode("Zm9vY").error(), "invalid length 5");
  EXPECT_EQ(base64_decode("Zh==").error(), "invalid last symbol 'h' at offset 1");
}
