// Reading and writing the real-time value types, as pages and day files
// hand them over; the slot-before-rectangle order of the overlay commands;
// the exclusion read-back.
#include <gtest/gtest.h>

#include <chrono>

#include "ipc/args.h"
#include "platform/screen_capture.h"
#include "realtime/capture_exclusion.h"
#include "realtime/rt_args.h"
#include "realtime/rt_types.h"

using namespace realtime;
using vorelin::Json;

// A rectangle may come as an object, with keys in any order and unknown ones ignored, or as an
// array in the order x, y, w, h.
TEST(RtRectReader, ObjectAndArrayForms) {
  auto obj = read_rt_rect(Json::parse(R"({"x":10,"y":-20,"w":300,"h":200})"));
  auto arr = read_rt_rect(Json::parse("[10,-20,300,200]"));
  ASSERT_TRUE(obj);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*obj, (RtRect{10, -20, 300, 200}));
  EXPECT_EQ(*arr, *obj);
  auto extra = read_rt_rect(Json::parse(R"({"slot":3,"h":2,"w":1,"y":0,"x":0,"more":{"a":[1]}})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (RtRect{0, 0, 1, 2}));
  // Positions span the signed 32-bit range and sizes the unsigned one. A height of 0 is accepted
  // here; check_overlay_target is where an empty rectangle is refused.
  auto limits = read_rt_rect(Json::parse("[-2147483648,2147483647,4294967295,0]"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->w, 4294967295u);
}

// The wording depends on the kind of mismatch. A wrong JSON type is an "invalid type", and that
// covers 2.0 although it is a whole number; an integer out of range, such as 2147483648 for x, is
// an "invalid value". Too short and too long arrays have different messages, and an object lacking
// both y and h names y, the first missing field.
TEST(RtRectReader, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"x":0,"y":0,"w":12.5,"h":1})", "invalid type: floating point `12.5`, expected u32"},
      {R"({"x":0,"y":0,"w":2.0,"h":1})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"x":0,"y":0,"w":-1,"h":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":2147483648,"y":0,"w":1,"h":1})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":"1","y":0,"w":1,"h":1})", "invalid type: string \"1\", expected i32"},
      {"[1,2,3]", "invalid length 3, expected struct RtRect with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {R"({"x":0,"w":1})", "missing field `y`"},
      {"null", "invalid type: null, expected struct RtRect"},
      {"\"0,0,1,1\"", "invalid type: string \"0,0,1,1\", expected struct RtRect"},
      {R"({"x":0,"y":null,"w":1,"h":1})", "invalid type: null, expected i32"},
  };
  for (auto& c : cases) {
    auto r = read_rt_rect(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(RtRectReader, AsACommandArgument) {
  using ipc::ArgType;
  // Commands read their arguments through ArgType, which must accept the same forms and hand on
  // the reader's message unchanged.
  EXPECT_TRUE(ArgType<RtRect>::read(Json::parse("[0,0,100,50]")));
  EXPECT_EQ(ArgType<RtRect>::read(Json::parse("[0,0]")).error(),
            "invalid length 2, expected struct RtRect with 4 elements");
}

TEST(RtUnitReader, FormsAndRefusals) {
  // The raw string needs the delimiter J because the colour rgba(0,0,0,.5) is followed by a quote,
  // and that pair would end a plain raw string. The second unit is an array of eight: align may be
  // left out and then reads as empty text.
  auto units = ipc::ArgType<std::vector<RtUnit>>::read(Json::parse(
      R"J([{"x":1.5,"y":2,"w":30.25,"h":12,"text":"你好","fg":"#fff","bg":"rgba(0,0,0,.5)","font_px":13.5,"align":"center"},
          [0,0,10,10,"t","red","blue",12]])J"));
  ASSERT_TRUE(units) << units.error();
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0], (RtUnit{1.5, 2, 30.25, 12, "你好", "#fff", "rgba(0,0,0,.5)", 13.5, "center"}));
  EXPECT_EQ((*units)[1].align, "");
  EXPECT_EQ((*units)[1].font_px, 12);

  auto empty = ipc::ArgType<std::vector<RtUnit>>::read(Json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* json;
    const char* message;
  };
  // Leaving align out is allowed, but a null in its place is refused. An array may have eight or
  // nine elements: seven is too short, and the message then asks for the full nine, while ten is
  // too long. The whole argument must be an array, so a single object fails before any field is
  // read.
  const Case cases[] = {
      {R"({"x":0})", "invalid type: map, expected a sequence"},
      {R"([{"x":0,"y":0,"w":1,"h":1,"text":"","fg":"","bg":""}])", "missing field `font_px`"},
      {R"([{"x":0,"y":0,"w":1,"h":1,"text":"","fg":"","bg":"","font_px":1,"align":null}])",
       "invalid type: null, expected a string"},
      {R"([[0,0,1,1,"","",""]])", "invalid length 7, expected struct RtUnit with 9 elements"},
      {R"([[0,0,1,1,"","","",1,"",0]])", "invalid length 10, expected fewer elements in array"},
      {R"([{"x":0,"y":0,"w":1,"h":1,"text":5,"fg":"","bg":"","font_px":1}])",
       "invalid type: integer `5`, expected a string"},
  };
  for (auto& c : cases) {
    auto r = ipc::ArgType<std::vector<RtUnit>>::read(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

// Keys are collected by walking the object, because looking them up by name would not show their
// order. An empty align is written out and not dropped.
TEST(RtUnitWriter, KeepsKeysOrderAndValues) {
  Json j = rt_units_json({RtUnit{1.5, 2, 3, 4, "a\"b", "#000", "#fff", 12.75, ""}});
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "w", "h", "text", "fg", "bg", "font_px", "align"}));
  EXPECT_EQ(j[0]["x"], 1.5);
  EXPECT_EQ(j[0]["font_px"], 12.75);
  EXPECT_EQ(j[0]["align"], "");
}

TEST(RtRecordReader, RefusalsAndExtraKeys) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: read
  };
  // The same rules as for rectangles: extra keys are ignored, an array needs all seven elements
  // and the first missing field is named. A negative ts is valid, but 9223372036854775808 is one
  // past the largest signed 64-bit value and is refused.
  const Case cases[] = {
      {R"({"id":"r_1","ts":1700000000000,"from":"en","to":"zh","engine":"cloud","text":"hi","translated":"嗨"})",
       nullptr},
      {R"({"id":"r_1","ts":-5,"from":"en","to":"zh","engine":"local","text":"","translated":"","note":[1,2]})",
       nullptr},
      {R"(["r_1",1,"auto","zh","cloud","a","b"])", nullptr},
      {R"({"id":"r_1","ts":"1","from":"en","to":"zh","engine":"cloud","text":"","translated":""})",
       "invalid type: string \"1\", expected i64"},
      {R"({"id":"r_1","ts":1.5,"from":"en","to":"zh","engine":"cloud","text":"","translated":""})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"r_1","ts":9223372036854775808,"from":"en","to":"zh","engine":"cloud","text":"","translated":""})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"r_1","ts":1,"to":"zh","engine":"cloud","translated":""})", "missing field `from`"},
      {R"(["r_1",1,"auto","zh","cloud","a"])", "invalid length 6, expected struct RtRecord with 7 elements"},
      {"5", "invalid type: integer `5`, expected struct RtRecord"},
  };
  for (auto& c : cases) {
    auto r = read_rt_record(Json::parse(c.json));
    if (!c.message) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.message) << c.json;
    }
  }
}

// Day files hold one record per line, so line breaks inside a text must be written as escapes. A
// raw one would split the record into two unreadable lines.
TEST(RtRecordLine, WritesOneLineAndReadsBackEqual) {
  RtRecord rec{"r_lx3k_ab12cd",   -1700000000000, "auto", "zh", "local", "line one\nline \"two\"\t\\",
               "第一行\r\n第二行"};
  std::string line = rt_record_line(rec);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It fixes the key order that the store writes.
  EXPECT_EQ(
      line.rfind(R"({"id":"r_lx3k_ab12cd","ts":-1700000000000,"from":"auto","to":"zh","engine":"local","text":)", 0),
      0u);
  EXPECT_NE(line.find("第一行"), std::string::npos);  // UTF-8, not \u escapes
  auto back = parse_rt_record_line(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rec);

  // Keys beyond the seven are read over and not written again.
  auto extra = parse_rt_record_line(
      R"(  {"x":{"id":"nested"},"id":"a","ts":1,"from":"f","to":"t","engine":"cloud","text":"","translated":"","y":1}  )");
  // The id inside the nested object must not be taken for the record's own, and spaces around the
  // object are allowed.
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(rt_record_line(*extra),
            R"({"id":"a","ts":1,"from":"f","to":"t","engine":"cloud","text":"","translated":""})");
}

TEST(RtRecordLine, UnreadableLines) {
  // Nothing but blanks may follow the object, whether stray text or a second object, and a
  // repeated key is refused even when all seven fields are there.
  const char* lines[] = {
      "",
      "{",
      R"({"id":"a","ts":1,"from":"f","to":"t","engine":"cloud","text":"","translated":""} x)",
      R"({"id":"a","ts":1,"from":"f","to":"t","engine":"cloud","text":"","translated":""}{})",
      R"({"id":"a","id":"b","ts":1,"from":"f","to":"t","engine":"cloud","text":"","translated":""})",
  };
  for (auto* l : lines) EXPECT_FALSE(parse_rt_record_line(l)) << l;
  // The repeat is reported although five other fields are missing, so it is noticed while reading,
  // before the check for missing fields.
  EXPECT_EQ(parse_rt_record_line(R"({"ts":1,"ts":2})").error(), "duplicate field `ts`");
}

// Day files are read with a quick reader for the flat form the store writes,
// and the full JSON reader for anything else: both must agree on every line,
// written by us or not.
TEST(RtRecordLine, TheQuickReaderAgreesWithTheFullOne) {
  // Holds the five fields that do not vary and closes the object, so each line below spells out
  // just the part under test.
  const std::string tail = R"("from":"f","to":"t","engine":"local","text":"x","translated":"y"})";
  // Each line bends one rule: the edges of the signed 64-bit range, number forms such as 1.0, 1e3
  // and 01, escapes and unpaired surrogates, raw control characters, nested values, keys written
  // with escapes, text after the object and missing fields. A new shortcut in the quick reader
  // should get its line here.
  const std::string lines[] = {
      R"({"id":"a","ts":1,)" + tail,
      R"( { "id" : "a" , "ts" : -0 ,)" + tail + "\t",
      R"({"ts":-9223372036854775808,"id":"a",)" + tail,
      R"({"ts":9223372036854775807,"id":"a",)" + tail,
      R"({"ts":9223372036854775808,"id":"a",)" + tail,   // past the signed range
      R"({"ts":18446744073709551616,"id":"a",)" + tail,  // past every integer
      R"({"ts":1.0,"id":"a",)" + tail,
      R"({"ts":1e3,"id":"a",)" + tail,
      R"({"ts":01,"id":"a",)" + tail,
      R"({"ts":-,"id":"a",)" + tail,
      R"({"ts":"1","id":"a",)" + tail,
      R"({"ts":1,"id":null,)" + tail,
      R"({"ts":1,"id":"\"\\\/\b\f\n\r\t",)" + tail,
      R"({"ts":1,"id":"\u00e9\u4E2D\ud83d\ude00\u0000",)" + tail,
      R"({"ts":1,"id":"\ud800",)" + tail,   // a lone high surrogate
      R"({"ts":1,"id":"\udc00x",)" + tail,  // a lone low surrogate
      R"({"ts":1,"id":"\ud83d\u0041",)" + tail,
      R"({"ts":1,"id":"\x",)" + tail,
      R"({"ts":1,"id":"\u12",)" + tail,
      "{\"ts\":1,\"id\":\"a\tb\"," + tail,  // a raw control character
      "{\"ts\":1,\"id\":\"中文\"," + tail,
      R"({"ts":1,"id":"a","more":[1,{"k":2}],)" + tail,
      R"({"ts":1,"\u0069d":"a",)" + tail,  // a key spelt with an escape
      R"({"ts":1,"i\"d":"a",)" + tail,
      R"({"ts":1,"id":"a","ts":2,)" + tail,
      R"({"ts":1,"id":"a",)" + tail + "x",
      R"({"ts":1,"id":"a",)" + tail + ",",
      R"({"ts":1,"id":"a")",
      R"(["a",1,"f","t","local","x","y"])",
      R"({"ts":1,"id":"a","from":"f","to":"t","engine":"local","text":"x"})",
  };
  for (const auto& line : lines) {
    auto quick = parse_rt_record_line(line);
    // With exceptions turned off, a line that is not JSON gives a discarded value, which counts as
    // a refusal below.
    Json v = Json::parse(line, nullptr, false);
    // The generic parser does not report a repeated key, so that refusal is supplied by hand. The
    // text searched for occurs in just one of the lines.
    bool duplicate = line.find(R"("ts":2)") != std::string::npos;
    auto full = v.is_discarded() || duplicate ? vorelin::Result<RtRecord>(vorelin::err("refused")) : read_rt_record(v);
    // Agreement has two parts: both readers take the line or both refuse it, and when they take it
    // the records are equal. The error texts may differ.
    ASSERT_EQ(bool(quick), bool(full)) << line;
    if (quick) {
      EXPECT_EQ(*quick, *full) << line;
    }
  }
  auto emoji = parse_rt_record_line(R"({"ts":1,"id":"\u00e9\u4E2D\ud83d\ude00\u0000",)" + tail);
  ASSERT_TRUE(emoji);
  // The three characters take 2 + 3 + 4 = 9 bytes, the surrogate pair becoming one four-byte
  // character. The zero byte is added separately and must survive, so the id is ten bytes long and
  // does not end at the zero.
  EXPECT_EQ(emoji->id, std::string("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 9) + std::string(1, '\0'));
}

TEST(OverlayTarget, SlotIsCheckedBeforeTheRectangle) {
  struct Case {
    std::optional<uint32_t> slot;
    RtRect rect;
    const char* error;  // nullptr: the slot
    uint32_t slot_out;
  };
  // An absent slot means 0, and 5 is accepted where 6 is not. Slot 7 with an empty rectangle has
  // two faults and must report the slot, which is what fixes the order of the checks.
  const Case cases[] = {
      {std::nullopt, {0, 0, 10, 10}, nullptr, 0}, {5, {0, 0, 10, 10}, nullptr, 5},
      {6, {0, 0, 10, 10}, "SLOT_INVALID", 0},     {7, {0, 0, 0, 0}, "SLOT_INVALID", 0},
      {5, {0, 0, 0, 0}, "RECT_INVALID", 0},       {std::nullopt, {-32769, 0, 10, 10}, "RECT_INVALID", 0},
  };
  for (auto& c : cases) {
    auto r = check_overlay_target(c.slot, c.rect);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.slot_out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CaptureExclusion, RegistersAndReadsBackWithoutWaiting) {
  int sleeps = 0;
  // Stands in for the wait between read-backs and only counts, so the test takes no real time and
  // can show that the first read-back was enough.
  auto count = [&](std::chrono::milliseconds) { ++sleeps; };
  EXPECT_TRUE(exclude_window_id(0x4400007, count));
  EXPECT_TRUE(platform::is_capture_excluded(0x4400007));
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(exclude_window_id(0, count));  // no native window: left alone
  EXPECT_FALSE(platform::is_capture_excluded(0));
  // The mark is kept outside this test, so it is taken back here; otherwise the id would still be
  // excluded for whatever runs later in the same process.
  platform::set_capture_excluded(0x4400007, false);
  EXPECT_FALSE(platform::is_capture_excluded(0x4400007));
}
