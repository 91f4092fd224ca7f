// Standard Base64 (RFC 4648, "=" padding) for bytes crossing the IPC
// channel. Decoding accepts only canonical text: the exact padding, no white
// space or line breaks, no data-URL prefix, and no stray bits at the end.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vorelin {

std::string base64_encode(std::string_view bytes);
// The error text names what is wrong ("invalid symbol '.' at offset 4").
Result<std::string> base64_decode(std::string_view text);

}  // namespace vorelin
