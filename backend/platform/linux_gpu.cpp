// Whether hardware graphics are available (DRM render nodes).
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace platform {

bool has_gpu_render_node(const fs::path& dri_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace platform
