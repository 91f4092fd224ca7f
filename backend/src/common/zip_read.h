// Opening zip archives for reading, with libzip's reasons in our messages.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorelin {

// libzip's own text for one of its error codes.
std::string zip_error_text(int code);

// Opens `path` read-only. A file that cannot be opened at all fails as "<cannot_open>: <why>"; one that opens but
// is not a readable archive is damaged and fails as "<damaged>: <why>". The caller closes the archive.
Result<zip_t*> open_zip_for_reading(const std::filesystem::path& path, std::string_view cannot_open,
                                    std::string_view damaged);

}  // namespace vorelin
