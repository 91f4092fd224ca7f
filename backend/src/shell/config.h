// The application's built-in configuration and the outside services it
// talks to. The service origins are build-time values, each overridable by
// an environment variable so that tests and self-hosting can point them at
// a server of their own.
#pragma once

#include <string>

#include "host/host.h"

namespace shell {

inline constexpr const char* kIdentifier = "com.vorelin.app";
inline constexpr const char* kLegacyIdentifier = "com.orbisk.app";
inline constexpr const char* kProductName = "Vorelin";
inline constexpr const char* kVersion = "0.3.0";

struct ServiceOrigins {
  std::string cloud;      // the maker's REST service ("/api/v1")
  std::string site;       // the maker's second origin (legal pages, downloads)
  std::string ai;         // the default AI chat endpoint
  std::string updates;    // "/updates/latest.json"
  std::string components; // "/components/index.json"
  std::string dev_server; // the local development server
};
const ServiceOrigins& service_origins();

// The configured window `main`.
host::WindowOptions main_window_options();

// The pages' Content-Security-Policy, with "{hashes}" where each page's
// inline-script hashes go.
std::string content_security_policy();

}  // namespace shell
