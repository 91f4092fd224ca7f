#include "capture/freeze_frame.h"

namespace capture {

host::SchemeResponse serve_freeze_frame(const std::string&) {
  host::SchemeResponse r;
  auto frame = frozen_screen.get();
  if (!frame || frame->empty()) {
    r.status = 404;
    return r;
  }
  r.status = 200;
  r.mime = "image/bmp";
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body = std::move(*frame);
  return r;
}

}  // namespace capture
