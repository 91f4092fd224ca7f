// The one reader of JSON text that did not come from this program's own code
// (packages, services' replies, files a user or another program may have
// written). Copying, comparing and dumping a value recurses once per level,
// so nesting past a fixed depth is refused before any value is built.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vorelin {

constexpr size_t kOutsideJsonMaxDepth = 512;
// The refusal of text nested deeper than kOutsideJsonMaxDepth levels.
extern const char* const kJsonTooDeepText;
// Whether an error of parse_outside_json is that refusal.
inline bool is_json_too_deep(std::string_view error) { return error == kJsonTooDeepText; }

// Whether arrays and objects in `text` nest deeper than `max_depth` levels
// (brackets inside strings do not count). A scan of the bytes: no value is
// built, and malformed text answers by its brackets as they stand.
bool json_nests_deeper_than(std::string_view text, size_t max_depth);

// Parses `text` as one JSON value. Errors: kJsonTooDeepText for nesting
// deeper than kOutsideJsonMaxDepth, else the parser's own message.
// `callback` is nlohmann's parser callback, for readers that watch keys.
Result<Json> parse_outside_json(std::string_view text, const Json::parser_callback_t& callback = nullptr);

}  // namespace vorelin
