// Small ZIP archives for tests, written with libzip: files with Unix modes,
// folders, links, and ways to lie about an entry's size and to give entries
// names libzip would not write (repeated ones, control characters).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // st_mode of the entry; 0: no Unix attributes (as from Windows)
  bool deflate = false;
};

inline ZipEntry zfile(std::string name, std::string data, unsigned mode = 0100644) {
  return {std::move(name), std::move(data), mode, false};
}
inline ZipEntry zdir(std::string name) { return {std::move(name), "", 040755, false}; }
inline ZipEntry zlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0120777, false};
}

inline void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(out.parent_path());
  int code = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip_open failed");
  for (auto& e : entries) {
    zip_int64_t i;
    if (e.name.ends_with('/')) {
      std::string bare = e.name.substr(0, e.name.size() - 1);
      i = zip_dir_add(z, bare.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the buffer until the archive is closed
      char* copy = static_cast<char*>(malloc(e.data.size() + 1));
      memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      zip_set_file_compression(z, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (i < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z));
    if (e.mode) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Rewrites the uncompressed size an archive declares for every entry, or for
// the entry named `only` (in the local headers and the central directory),
// leaving the data as it is.
inline void declare_sizes(const std::filesystem::path& zip, uint32_t size, const std::string& only = "") {
  std::ifstream in(zip, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string b = ss.str();
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
  };
  auto named = [&](size_t at) { return only.empty() || b.compare(at, only.size(), only) == 0; };
  for (size_t i = 0; i + 46 <= b.size(); ++i) {
    if (b.compare(i, 4, "PK\x03\x04") == 0 && named(i + 30)) put32(i + 22, size);
    if (b.compare(i, 4, "PK\x01\x02") == 0 && named(i + 46)) put32(i + 24, size);
  }
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << b;
}

// Replaces every occurrence of each name's bytes with another name of the
// same length (in the local headers and the central directory).
inline void patch_names(const std::filesystem::path& zip, const std::vector<std::pair<std::string, std::string>>& names) {
  std::ifstream in(zip, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string b = ss.str();
  for (auto& [from, to] : names) {
    if (from.size() != to.size()) throw std::runtime_error("patch_names: lengths differ");
    for (size_t at = b.find(from); at != std::string::npos; at = b.find(from, at + to.size())) b.replace(at, from.size(), to);
  }
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << b;
}

}  // namespace testing_support
