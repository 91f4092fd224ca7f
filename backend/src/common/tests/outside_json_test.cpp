// The reader of outside JSON: nesting is counted over arrays and objects
// alike, never inside strings, and refused past 512 levels before a value
// is built.
#include <gtest/gtest.h>

#include "common/outside_json.h"

namespace {

// The innermost array is empty, so the number of levels equals `depth`.
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each object is the value of its parent's key, with 1 at the centre: objects(2) gives
// {"k":{"k":1}}.
std::string objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(OutsideJson, ReadsFiveHundredTwelveLevelsAndRefusesOneMore) {
  // In the mixed case the branch under "b" is the deep one: the object, its array and 511 more
  // make 513, while "a" peaks at 512. The siblings reach only 401, because the first 400 close
  // before the next open.
  struct Case {
    std::string what, text;
    bool read;
  } cases[] = {
      {"512 arrays", arrays(512), true},
      {"513 arrays", arrays(513), false},
      {"512 objects", objects(512), true},
      {"513 objects", objects(513), false},
      {"100,000 arrays", arrays(100000), false},
      {"arrays and objects mixed to 513", "{\"a\":" + arrays(511) + ",\"b\":[" + arrays(511) + "]}", false},
      {"brackets inside strings do not count", "[\"" + std::string(2000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"siblings do not add up", "[" + arrays(400) + "," + arrays(400) + "]", true},
  };
  for (auto& c : cases) {
    auto r = vorelin::parse_outside_json(c.text);
    EXPECT_EQ(r.ok(), c.read) << c.what << ": " << (r ? "" : r.error());
    if (!c.read) {
      // The wording is spelled out, not taken from kJsonTooDeepText, so that changing the constant
      // fails here.
      EXPECT_EQ(r.error(), "数据嵌套过深（超过 512 层）") << c.what;
      EXPECT_TRUE(vorelin::is_json_too_deep(r.error())) << c.what;
    }
  }
  auto deep = vorelin::parse_outside_json(arrays(512));
  ASSERT_TRUE(deep);
  const vorelin::Json* v = &*deep;
  size_t levels = 0;
  while (v->is_array()) {
    ++levels;
    // The innermost array is counted before this stop; it has no element 0 to step into.
    if (v->empty()) break;
    v = &(*v)[0];
  }
  EXPECT_EQ(levels, 512u);
}

TEST(OutsideJson, MalformedTextAnswersTheParsersMessageAndCallbacksStillWatch) {
  auto bad = vorelin::parse_outside_json("{\"a\": ");
  ASSERT_FALSE(bad);
  // One open brace passes the depth scan, so this message comes from the parser itself.
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  EXPECT_FALSE(vorelin::is_json_too_deep(bad.error()));

  std::vector<std::string> keys;
  auto watched = vorelin::parse_outside_json(R"({"a":1,"b":{"c":2}})",
                                             [&](int depth, vorelin::Json::parse_event_t ev, vorelin::Json& parsed) {
                                               // At a key event `parsed` holds the key and `depth`
                                               // counts the objects open around it, hence "1b" but
                                               // "2c".
                                               if (ev == vorelin::Json::parse_event_t::key)
                                                 keys.push_back(std::to_string(depth) + parsed.get<std::string>());
                                               // Returning true keeps what was parsed; false would
                                               // discard it and the lookup of "c" below would fail.
                                               return true;
                                             });
  ASSERT_TRUE(watched);
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "1b", "2c"}));
  EXPECT_EQ((*watched)["b"]["c"], 2);
}

}  // namespace
