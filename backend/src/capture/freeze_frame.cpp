#include "capture/freeze_frame.h"

#include <cstring>
#include <string_view>

namespace capture {

namespace {

void put_le(std::string& out, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = char((v >> (8 * i)) & 0xff);
}

// The path of "zqfreeze://localhost/path?query#frag".
std::string_view uri_path(std::string_view uri) {
  auto scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    auto slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  auto end = uri.find_first_of("?#");
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

}  // namespace

std::string bgra_to_bmp(const uint8_t* bgra, uint32_t w, uint32_t h) {
  constexpr size_t kHeader = 14 + 40;
  size_t pixels = size_t(w) * h * 4;
  std::string out(kHeader + pixels, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put_le(out, 2, uint32_t(out.size()), 4);
  put_le(out, 10, kHeader, 4);
  put_le(out, 14, 40, 4);                    // BITMAPINFOHEADER
  put_le(out, 18, w, 4);
  put_le(out, 22, uint32_t(-int32_t(h)), 4);  // negative: rows top to bottom
  put_le(out, 26, 1, 2);                     // planes
  put_le(out, 28, 32, 2);                    // bits per pixel, blue first
  put_le(out, 38, 2835, 4);                   // 72 dpi, both ways
  put_le(out, 42, 2835, 4);
  if (pixels) std::memcpy(out.data() + kHeader, bgra, pixels);
  return out;
}

host::SchemeResponse serve_freeze_frame(const std::string& uri) {
  host::SchemeResponse r;
  auto frame = uri_path(uri) == kGhostBackdropPath ? ghost_backdrop.get() : frozen_screen.get();
  // Any origin may read the answer, the 404 too: a page's fetch then sees
  // "no frame" instead of a failed request.
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (!frame || frame->empty()) {
    r.status = 404;
    return r;
  }
  r.status = 200;
  r.mime = frame->starts_with("\x89PNG\r\n\x1a\n") ? "image/png" : "image/bmp";
  r.body = std::move(*frame);
  return r;
}

}  // namespace capture
