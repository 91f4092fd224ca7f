/*
 * Looks a path up in a generated, sorted table and decompresses the slice of the linked-in blob
 * that its entry points to.
 */
#include "host/pages.h"

#include <brotli/decode.h>

namespace host {

namespace generated {
extern const PageAsset kPages[];
extern const size_t kPageCount;
}  // namespace generated

extern "C" const unsigned char vorelin_pages_blob[];
extern "C" const unsigned char vorelin_pages_blob_end[];

const PageAsset* find_page(std::string_view path) {
  // The table is sorted by path.
  size_t lo = 0, hi = generated::kPageCount;
  // A match, if there is one, lies in [lo, hi); an empty table starts with lo == hi and gives
  // null.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const PageAsset& a = generated::kPages[mid];
    if (a.path == path) return &a;
    if (a.path < path)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

std::optional<std::string> page_bytes(const PageAsset& a) {
  std::string out(a.raw_size, '\0');
  size_t out_size = a.raw_size;
  if (a.raw_size == 0) return out;
  auto r = BrotliDecoderDecompress(a.size, vorelin_pages_blob + a.offset, &out_size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // out_size went in as the buffer's capacity and came back as the decoded length, so a short
  // result is refused too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != a.raw_size) return std::nullopt;
  return out;
}

size_t page_count() { return generated::kPageCount; }

}  // namespace host
