/*
 * Runs a linear bracket scan first, then hands the text to nlohmann and turns its exceptions into
 * error results.
 */
#include "common/outside_json.h"

namespace vorelin {

const char* const kJsonTooDeepText = "数据嵌套过深（超过 512 层）";

bool json_nests_deeper_than(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character is never a quote that ends the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Counts before comparing, so with a limit of 512 the 513th open bracket ends the scan.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored, as the unsigned count would wrap and could make a
        // later opener look too deep.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

Result<Json> parse_outside_json(std::string_view text, const Json::parser_callback_t& callback) {
  if (json_nests_deeper_than(text, kOutsideJsonMaxDepth)) return err(kJsonTooDeepText);
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

}  // namespace vorelin
