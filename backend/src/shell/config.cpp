#include "shell/config.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

namespace shell {

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string origin_from_env(const char* name, const char* fallback) {
  return choose_origin(name, std::getenv(name), fallback, stderr);
}

// A script that defines window[name] in the top frame, once, as a frozen copy
// of `value`.
std::string frozen_global_script(const std::string& name, const vorelin::Json& value) {
  return "\n;(function () {\n  'use strict';\n  if (window.top !== window || window." + name +
         ") return;\n  Object.defineProperty(window, '" + name + "', { value: Object.freeze(" + value.dump() +
         ") });\n})();\n";
}

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// "scheme://host[:port]" with nothing after it; the host is a name or a
// bracketed IPv6 address. Writes the lower-cased scheme and host.
bool split_origin(std::string_view v, std::string& scheme, std::string& host) {
  auto sep = v.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme.clear();
  for (char c : v.substr(0, sep)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = v.substr(sep + 3);
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!is_port(port)) return false;
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host.size() > 2;
  }
  auto colon = rest.find(':');
  std::string_view name = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = rest.substr(colon + 1);
    if (!is_port(port)) return false;
  }
  if (name.empty()) return false;
  host.clear();
  for (char c : name) {
    if (!is_host_char(c)) return false;  // no path, query, user name or other tricks
    host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return true;
}
}  // namespace

std::string choose_origin(const char* variable, const char* override_value, const std::string& fallback,
                          std::FILE* err) {
  if (!override_value || !*override_value) return fallback;
  std::string_view v = override_value;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string scheme, host;
  if (split_origin(v, scheme, host)) {
    bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    if (scheme == "https" || (scheme == "http" && loopback)) return std::string(v);
  }
  if (err)
    std::fprintf(err, "[config] %s=%s ignored: only https, or http on 127.0.0.1, localhost or [::1]; using %s\n",
                 variable, override_value, fallback.c_str());
  return fallback;
}

const ServiceOrigins& service_origins() {
  static const ServiceOrigins o{
      origin_from_env("VORELIN_CLOUD_ORIGIN", "https://cloud.vorelin.app"),
      origin_from_env("VORELIN_SITE_ORIGIN", "https://www.vorelin.app"),
      origin_from_env("VORELIN_AI_ORIGIN", "https://ai.vorelin.app"),
      origin_from_env("VORELIN_UPDATE_ORIGIN", "https://cloud.vorelin.app"),
      origin_from_env("VORELIN_COMPONENT_ORIGIN", "https://cloud.vorelin.app"),
  };
  return o;
}

std::string origins_page_script() {
  const ServiceOrigins& s = service_origins();
  vorelin::Json o = {
      {"cloud", s.cloud}, {"site", s.site}, {"ai", s.ai}, {"updates", s.updates}, {"components", s.components}};
  return frozen_global_script("__VORELIN_ORIGINS__", o);
}

std::string session_page_script(const platform::DisplaySession& session) {
  vorelin::Json o = {{"wayland", session.wayland}, {"xwayland", session.xwayland}};
  return frozen_global_script("__VORELIN_SESSION__", o);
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
  // The service origins are all https or loopback http, and an AI address the
  // user types is used as typed (self-hosted endpoints on a local network often
  // speak plain http): the pages may connect to any http or https address.
  std::string connect = "'self' https: http: zqfreeze: data:";
  return "default-src 'self'; "
         "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'unsafe-eval'{hashes}; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: zqfreeze:; "
         "font-src 'self' data:; "
         "connect-src " +
         connect +
         "; "
         "worker-src 'self' blob:; "
         "object-src 'none'; "
         "base-uri 'none'; "
         "frame-ancestors 'none'; "
         "form-action 'self'";
}

}  // namespace shell
