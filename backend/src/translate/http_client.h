// The process's one HTTP client (libcurl): the page relay and the local
// translation service's client send every request through it.
//
//   HttpRequest req{.method = "POST", .url = "http://127.0.0.1:5000/translate",
//                   .headers = {{"Content-Type", "application/json"}}, .body = json};
//   auto reply = http_send(req);        // Result<HttpResponse>
//   if (reply) use(reply->status, http_body_text(*reply));
//
// One share handle keeps connections, DNS answers and TLS sessions for every
// request; each request has its own easy handle, so any number of threads
// may send at once. HTTP/2 where the server offers it over TLS; proxies from
// the environment (http_proxy, https_proxy, all_proxy, no_proxy), never for
// loopback addresses. Only http and https, also for redirects (up to 10).
// Nothing is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace translate {

inline constexpr std::chrono::milliseconds kHttpTimeout{30000};
inline constexpr size_t kHttpMaxResponseBytes = 8u << 20;

struct HttpRequest {
  std::string method = "GET";                                // an HTTP token, sent as it is ("get" stays "get")
  std::string url;                                           // absolute http or https address
  std::vector<std::pair<std::string, std::string>> headers;  // appended in this order
  // Sent byte for byte; no Content-Type is added for it. None sends no body,
  // except that a POST always sends one (empty).
  std::optional<std::string> body;
  // The whole exchange: connecting, sending and reading the last byte.
  std::chrono::milliseconds timeout = kHttpTimeout;
  // A longer reply ends the transfer with an error.
  size_t max_response_bytes = kHttpMaxResponseBytes;
};

struct HttpResponse {
  int status = 0;            // of the last reply, after redirects
  std::string content_type;  // its "Content-Type" ("" when none)
  std::string body;          // its bytes, content encoding (gzip, ...) undone
};

// Checks the request (method, header names and values, address), sends it
// and reads the whole reply. Every status is a reply; a failure to build,
// send or read is the error text, and nothing reaches the wire for a request
// that fails its checks.
vorelin::Result<HttpResponse> http_send(const HttpRequest& request);

// The reply's body as UTF-8 text, by its charset (text_decode.h).
std::string http_body_text(const HttpResponse& response);

// The checks http_send makes before anything is sent.
bool is_http_token(std::string_view s);
bool is_http_header_value(std::string_view s);

}  // namespace translate
