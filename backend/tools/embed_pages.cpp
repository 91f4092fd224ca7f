// Build-time tool: packs the pages of dist/ into the program.
//
//   embed_pages <dist-dir> <out-dir>
//
// Writes pages_blob.bin (every file Brotli-compressed, back to back),
// pages_blob.S (which includes the blob into the binary) and
// pages_table.cpp (path, content type, offsets, and for HTML pages the
// SHA-256 hashes of their inline scripts for the Content-Security-Policy).
// Files are rewritten only when their content changed; compressed files are
// kept by content in <out-dir>/brotli-cache.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static void write_if_changed(const fs::path& p, const std::string& content) {
  if (fs::exists(p) && read_file(p) == content) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

static std::string mime_of(const fs::path& p) {
  static const std::map<std::string, std::string> m = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"}, {".wasm", "application/wasm"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".yml", "text/yaml; charset=utf-8"},
      {".yaml", "text/yaml; charset=utf-8"}, {".tar", "application/x-tar"}, {".onnx", "application/octet-stream"}};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  auto it = m.find(ext);
  return it == m.end() ? "application/octet-stream" : it->second;
}

static std::string base64(const unsigned char* d, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

static std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// The CSP hash source of every inline <script> (one without a src attribute).
static std::string inline_script_hashes(const std::string& html) {
  std::string lc = lower(html);
  std::string out;
  size_t at = 0;
  while ((at = lc.find("<script", at)) != std::string::npos) {
    size_t tag_end = lc.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = lc.substr(at, tag_end - at);
    size_t close = lc.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) {
      std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      if (!out.empty()) out += ' ';
      out += "'sha256-" + base64(digest, sizeof digest) + "'";
    }
    at = close + 8;
  }
  return out;
}

static std::string cxx_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_pages <dist-dir> <out-dir>\n";
    return 2;
  }
  fs::path dist = argv[1], out = argv[2];
  fs::create_directories(out);
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dist);
    std::string first = rel.begin()->string();
    if (it->is_directory() && (first == "tests" || first.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(".") || name == "README.md" || name.ends_with(".test.mjs")) continue;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });

  // Compressed files by content, so that a change to one page does not
  // compress every other page again; entries no page uses are removed.
  fs::path cache = out / "brotli-cache";
  fs::create_directories(cache);
  std::set<std::string> used;

  std::string blob;
  std::ostringstream table;
  table << "// Generated by embed_pages; do not edit.\n#include \"host/pages.h\"\n\n"
        << "namespace host::generated {\nextern const PageAsset kPages[] = {\n";
  for (auto& rel : files) {
    std::string raw = read_file(dist / rel);
    // Large files (the OCR runtime and models) take a faster setting: the
    // highest ones cost minutes there for a few per cent.
    int quality = raw.size() > (4u << 20) ? 5 : raw.size() > (1u << 20) ? 9 : 11;
    fs::path cached = cache / (sha256_hex(raw) + "-q" + std::to_string(quality) + ".br");
    std::string comp;
    if (fs::exists(cached)) {
      comp = read_file(cached);
    } else {
      size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
      if (cap == 0) cap = raw.size() + 1024;
      comp.assign(cap, '\0');
      size_t comp_size = cap;
      if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, raw.size(),
                                 reinterpret_cast<const uint8_t*>(raw.data()), &comp_size,
                                 reinterpret_cast<uint8_t*>(comp.data()))) {
        std::cerr << "brotli failed on " << rel << "\n";
        return 1;
      }
      comp.resize(comp_size);
      // written aside and renamed: an interrupted build leaves no half entry
      fs::path part = cached;
      part += ".part";
      {
        std::ofstream out_file(part, std::ios::binary | std::ios::trunc);
        out_file << comp;
      }
      fs::rename(part, cached);
    }
    used.insert(cached.filename().string());
    std::string url = "/" + rel.generic_string();
    std::string mime = mime_of(rel);
    std::string hashes = mime.starts_with("text/html") ? inline_script_hashes(raw) : "";
    table << "    {" << cxx_string(url) << ", " << cxx_string(mime) << ", " << blob.size() << "u, " << comp.size()
          << "u, " << raw.size() << "u, " << cxx_string(hashes) << "},\n";
    blob += comp;
  }
  if (files.empty()) table << "    {\"\", \"\", 0u, 0u, 0u, \"\"},\n";
  table << "};\nextern const size_t kPageCount = " << files.size() << ";\n}  // namespace host::generated\n";

  for (const auto& e : fs::directory_iterator(cache))
    if (!used.count(e.path().filename().string())) fs::remove(e.path());

  write_if_changed(out / "pages_blob.bin", blob);
  write_if_changed(out / "pages_table.cpp", table.str());
  std::string blob_path = fs::absolute(out / "pages_blob.bin").string();
  write_if_changed(out / "pages_blob.S",
                   "    .section .rodata\n    .global vorelin_pages_blob\n    .global vorelin_pages_blob_end\n"
                   "    .balign 16\nvorelin_pages_blob:\n    .incbin \"" + blob_path +
                       "\"\nvorelin_pages_blob_end:\n    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n");
  return 0;
}
