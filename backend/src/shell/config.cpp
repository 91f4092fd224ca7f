#include "shell/config.h"

#include <cstdlib>

namespace shell {

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

const ServiceOrigins& service_origins() {
  static const ServiceOrigins o{
      env_or("VORELIN_CLOUD_ORIGIN", "https://cloud.vorelin.app"),
      env_or("VORELIN_SITE_ORIGIN", "https://www.vorelin.app"),
      env_or("VORELIN_AI_ORIGIN", "https://ai.vorelin.app"),
      env_or("VORELIN_UPDATE_ORIGIN", "https://cloud.vorelin.app"),
      env_or("VORELIN_COMPONENT_ORIGIN", "https://cloud.vorelin.app"),
      env_or("VORELIN_DEV_SERVER", "http://localhost:1420"),
  };
  return o;
}

host::WindowOptions main_window_options() {
  host::WindowOptions o;
  o.label = "main";
  // A developer switch: open another of the embedded pages in the main window
  // (a page under work, or one that never reports ready).
  o.page = env_or("VORELIN_MAIN_PAGE", "index.html");
  o.title = kProductName;
  o.width = 1280;
  o.height = 800;
  o.visible = false;
  o.decorations = false;
  o.resizable = true;
  o.dark = true;
  o.focus_on_map = true;
  return o;
}

std::string content_security_policy() {
  const ServiceOrigins& s = service_origins();
  std::string connect = "'self' " + s.cloud + " " + s.site + " " + s.ai;
  if (s.updates != s.cloud) connect += " " + s.updates;
  if (s.components != s.cloud && s.components != s.updates) connect += " " + s.components;
  connect += " " + s.dev_server + " http://127.0.0.1:* zqfreeze: data:";
  return "default-src 'self'; "
         "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'unsafe-eval'{hashes}; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: zqfreeze:; "
         "font-src 'self' data:; "
         "connect-src " + connect + "; "
         "worker-src 'self' blob:; "
         "object-src 'none'; "
         "base-uri 'none'; "
         "frame-ancestors 'none'; "
         "form-action 'self'";
}

}  // namespace shell
