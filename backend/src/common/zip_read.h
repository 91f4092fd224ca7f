// Opening zip archives for reading, with libzip's reasons in our messages.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorelin {

// The reason of one of libzip's errors as the user reads it: a Chinese sentence with libzip's own words in
// parentheses ("不是有效的 zip 压缩包（Not a zip archive）"). For an error code, an archive's last error, an
// entry's last error and an error record.
std::string zip_error_text(int code);
std::string zip_archive_reason(zip_t* z);
std::string zip_file_reason(zip_file_t* f);
std::string zip_reason(zip_error_t* e);

// Opens `path` read-only. A file that cannot be opened at all fails as "<cannot_open>: <why>"; one that opens but
// is not a readable archive is damaged and fails as "<damaged>: <why>". The caller closes the archive.
Result<zip_t*> open_zip_for_reading(const std::filesystem::path& path, std::string_view cannot_open,
                                    std::string_view damaged);

}  // namespace vorelin
