// The pages' HTTP relay: one request through the shared client for pages
// that may not call an address themselves (the translation vendors send no
// cross-origin headers).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace translate {

inline constexpr size_t kRelayMaxRequestBytes = 1u << 20;

// zq_http_proxy: sends `method` to `url` with `headers` and `body`, reads the
// whole reply and answers {status, body} for every status, the body decoded
// to text by its charset. Rejects "invalid HTTP method", a body over 1 MiB,
// a reply over 8 MiB, and the client's error text when the request cannot be
// built, sent or read. Nothing is logged.
vorelin::Result<vorelin::Json> zq_http_proxy(std::string url, std::string method,
                                             std::map<std::string, std::string> headers,
                                             std::optional<std::string> body);

// A vendor host the tests send to a fake of their own: scheme, host and port
// of the request change; path, query and the Host header stay the vendor's.
struct VendorHostTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // as it goes into an address ("127.0.0.1", "[::1]")
  std::string port;    // "" for the scheme's own
};
using VendorHostMap = std::map<std::string, VendorHostTarget>;

// Reads "host=http://127.0.0.1:port,…". Entries whose target is not an http
// or https origin on a loopback address are left out, each with a line in
// `ignored`.
VendorHostMap parse_vendor_host_map(std::string_view text, std::vector<std::string>* ignored = nullptr);

// Reads VORELIN_TEST_VENDOR_HOSTS once, at start; it counts only while the
// test control channel is on. Later calls change nothing.
void load_test_vendor_hosts();

// The address and the Host header a request goes out with after the map:
// {url, host header} for a mapped host, nothing otherwise.
struct MappedUrl {
  std::string url;
  std::string host_header;
};
std::optional<MappedUrl> map_vendor_url(const VendorHostMap& map, const std::string& url);

}  // namespace translate
