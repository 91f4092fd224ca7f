// Reply bodies to text: the declared charset, byte-order marks, the web's
// labels, and U+FFFD for what does not decode. Also the tests' vendor host
// map.
#include <gtest/gtest.h>

#include "translate/http_proxy.h"
#include "translate/text_decode.h"

using translate::decode_body_text;
using namespace std::string_literals;

namespace {

// U+FFFD in UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(TextDecode, DecodesByTheDeclaredCharset) {
  struct Case {
    std::string bytes, content_type, text;
  };
  // Literals with zero bytes carry the s suffix, as a plain literal would end at the first zero.
  // In the UTF-16LE case the bytes 00 D8 form the unit D800, a lead surrogate at the end of the
  // input. The last label belongs to the replacement encoding, which turns a whole body into one
  // U+FFFD.
  const std::vector<Case> cases = {
      {"\xD6\xD0\xCE\xC4", "text/plain; charset=GBK", "中文"},
      {"\xD6\xD0\xCE\xC4", "application/json;charset=\"gb2312\"", "中文"},
      {"\x81\x30\x81\x30", "text/html; charset=gb18030", "\xC2\x80"},  // a four-byte GB18030 sequence
      {"\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "日本"},
      {"\x80\xE9", "text/plain; charset=iso-8859-1", "€é"},  // latin1 is windows-1252
      {"caf\xC3\xA9", "text/plain; format=flowed; charset=utf-8", "café"},
      {"caf\xC3\xA9", "text/plain; charset=x-no-such-thing", "café"},  // unknown label: UTF-8
      {"caf\xC3\xA9", "", "café"},
      {"a\x00\x00\xD8"s, "text/plain; charset=utf-16le", std::string("a") + FFFD},  // a lead surrogate alone
      {"\x00h\x00i"s, "text/plain; charset=utf-16be", "hi"},
      {"\xD6\xD0\xFF", "text/plain; charset=gbk", "中" + FFFD},
      {"abc", "text/plain; charset=iso-2022-kr", FFFD},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body_text(std::string_view(c.bytes.data(), c.bytes.size()), c.content_type), c.text);
  }
}

TEST(TextDecode, AByteOrderMarkWinsAndIsRemoved) {
  // After the mark FF FE the pairs 2D 4E and 87 65 read as U+4E2D and U+6587. The next line shows
  // that a declared charset does not change this.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), ""), "中文");
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "text/plain; charset=gbk"), "中文");
  EXPECT_EQ(decode_body_text(std::string("\xFE\xFF\x4E\x2D", 4), "text/plain; charset=utf-8"), "中");
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF\xE4\xB8\xAD", "text/plain; charset=gbk"), "中");
  // D83D and DE00 are a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The explicit
  // length keeps the zero byte inside the string.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), ""), "\xF0\x9F\x98\x80");
}

TEST(TextDecode, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes, text;
  };
  // Some literals are split because a following letter such as b or A would be read as part of the
  // hex escape. F4 may be followed only by 80..8F, so in F4 90 80 80 each byte is an error of its
  // own.
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"\xC0\xAF", FFFD + FFFD},             // overlong: both bytes are errors
      {"\xE0\x80\x80", FFFD + FFFD + FFFD},  // E0 needs A0..BF next
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // a surrogate
      {"\xF0\x9F\x98", FFFD},                // truncated at the end
      {"\xF0\x9F\x98"
       "A",
       FFFD + "A"},  // truncated before ASCII
      {"\xE4\xB8\xAD\xF4\x90\x80\x80", "中" + FFFD + FFFD + FFFD + FFFD},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
  };
  for (auto& c : cases) EXPECT_EQ(translate::decode_utf8_replacing(c.bytes), c.text);
}

TEST(TextDecode, ReadsTheCharsetParameterOnly) {
  // The parameter's name matches in any case, and spaces and quotes around the value go, but the
  // value keeps its own case.
  EXPECT_EQ(translate::content_type_charset("text/html; Charset = \"Big5\" ; q=1"), "Big5");
  EXPECT_EQ(translate::content_type_charset("text/html"), "");
  // The whole name must match, not just its end.
  EXPECT_EQ(translate::content_type_charset("text/html; xcharset=gbk"), "");
  EXPECT_EQ(translate::encoding_for_label(" GB2312 "), "gbk");
  EXPECT_EQ(translate::encoding_for_label("latin1"), "windows-1252");
  // A label that is not in the table gives an empty name.
  EXPECT_EQ(translate::encoding_for_label("utf-32"), "");
}

TEST(VendorHostMap, MapsHostsToLoopbackFakesOnly) {
  std::vector<std::string> ignored;
  auto map = translate::parse_vendor_host_map(
      "translate.volcengineapi.com=http://127.0.0.1:4100, API.DeepL.com=http://localhost:4101/,"
      "evil.example=http://10.0.0.1:80,bad,ftp.example=ftp://127.0.0.1:21,v6.example=http://[::1]:4102",
      &ignored);
  // Bad entries are reported in input order and do not stop the good ones around them from being
  // used.
  EXPECT_EQ(ignored,
            (std::vector<std::string>{"evil.example=http://10.0.0.1:80", "bad", "ftp.example=ftp://127.0.0.1:21"}));
  ASSERT_EQ(map.size(), 3u);

  struct Case {
    std::string url, mapped, host;
  };
  // Only scheme, host and port are swapped; path, query and percent escapes pass through
  // unchanged. The lookup ignores the case of the host and a port such as 8443, but the Host
  // header keeps that port, and a slash at the end of a target is not doubled.
  const std::vector<Case> cases = {
      {"https://translate.volcengineapi.com/?Action=TranslateText&Version=2020-06-01",
       "http://127.0.0.1:4100/?Action=TranslateText&Version=2020-06-01", "translate.volcengineapi.com"},
      {"https://api.deepl.com/v2/translate", "http://localhost:4101/v2/translate", "api.deepl.com"},
      {"https://api.deepl.com:8443/v2/translate", "http://localhost:4101/v2/translate", "api.deepl.com:8443"},
      {"http://v6.example/a%20b?x=%2A", "http://[::1]:4102/a%20b?x=%2A", "v6.example"},
  };
  for (auto& c : cases) {
    auto m = translate::map_vendor_url(map, c.url);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ(m->url, c.mapped);
    EXPECT_EQ(m->host_header, c.host);
  }
  // A similar host name is not a match, and a listed host under a scheme other than the web's is
  // not mapped either.
  EXPECT_FALSE(translate::map_vendor_url(map, "https://api-free.deepl.com/v2/translate"));
  EXPECT_FALSE(translate::map_vendor_url(map, "file://translate.volcengineapi.com/etc/passwd"));
}

}  // namespace
