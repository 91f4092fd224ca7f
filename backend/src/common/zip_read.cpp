#include "common/zip_read.h"

#include "common/text.h"

namespace vorelin {

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

Result<zip_t*> open_zip_for_reading(const std::filesystem::path& path, std::string_view cannot_open,
                                    std::string_view damaged) {
  int code = 0;
  if (zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code)) return z;
  const bool unopened = code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ || code == ZIP_ER_MEMORY;
  return err(std::string(unopened ? cannot_open : damaged) + ": " + zip_error_text(code));
}

}  // namespace vorelin
