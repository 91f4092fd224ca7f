// The application's built-in configuration and the outside services it
// talks to. The service origins are build-time values, each overridable by
// an environment variable (VORELIN_CLOUD_ORIGIN, …) so that tests and
// self-hosting can point them at a server of their own: an override is
// honoured when it is https, or plain http on the loopback host (127.0.0.1,
// localhost, [::1]); any other value keeps the default, with one line on
// standard error.
#pragma once

#include <cstdio>
#include <string>

#include "host/host.h"
#include "platform/display_session.h"

namespace shell {

inline constexpr const char* kIdentifier = "com.vorelin.app";
inline constexpr const char* kLegacyIdentifier = "com.orbisk.app";
inline constexpr const char* kProductName = "Vorelin";
inline constexpr const char* kVersion = "0.3.0";

struct ServiceOrigins {
  std::string cloud;       // the maker's REST service ("/api/v1")
  std::string site;        // the maker's second origin (legal pages, downloads)
  std::string ai;          // the default AI chat endpoint
  std::string updates;     // "/updates/latest.json"
  std::string components;  // "/components/index.json"
};
const ServiceOrigins& service_origins();

// The origin to use: `override_value` when it is an acceptable override (see
// above; a trailing "/" is dropped), otherwise `fallback`. A refused,
// non-empty override writes one line naming `variable` to `err`.
std::string choose_origin(const char* variable, const char* override_value, const std::string& fallback,
                          std::FILE* err);

// The script that hands the origins to our own pages at document start, beside
// the bridge: window.__VORELIN_ORIGINS__, one frozen object
// {cloud, site, ai, updates, components}.
std::string origins_page_script();

// The script that tells our own pages the kind of desktop session, beside
// the origins: window.__VORELIN_SESSION__, one frozen object
// {wayland, xwayland}. Under Wayland the pages say which features need an
// X11 session instead of letting them fail quietly.
std::string session_page_script(const platform::DisplaySession& session);

// The configured window `main`.
host::WindowOptions main_window_options();

// The pages' Content-Security-Policy, with "{hashes}" where each page's
// inline-script hashes go.
std::string content_security_policy();

}  // namespace shell
