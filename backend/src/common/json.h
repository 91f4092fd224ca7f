// The program's JSON value: nlohmann's ordered variant, so that objects keep
// the order in which their keys were written (replies, config, wire messages).
#pragma once

#include <nlohmann/json.hpp>

namespace vorelin {
using Json = nlohmann::ordered_json;
}  // namespace vorelin
