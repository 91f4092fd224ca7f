// The pages compiled into the program (dist/, Brotli-compressed at build
// time) and the inline-script hashes of each HTML page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct PageAsset {
  std::string_view path;  // URL path, e.g. "/index.html"
  std::string_view mime;
  size_t offset;          // into the compressed blob
  size_t size;            // compressed size
  size_t raw_size;
  std::string_view script_hashes;  // "'sha256-…' 'sha256-…'" for HTML pages
};

const PageAsset* find_page(std::string_view path);
// The page's bytes, decompressed; nothing when the blob is damaged.
std::optional<std::string> page_bytes(const PageAsset& asset);
size_t page_count();

}  // namespace host
