/*
 * Relays a request through http_send and returns its status and decoded body as JSON. For tests,
 * load_test_vendor_hosts can fill a map from host names to loopback servers; it has to run before
 * the relay calls that should be redirected. zq_http_proxy then rewrites a matching address with
 * map_vendor_url and keeps the original host in the Host header. Without a map or a match the
 * address goes out unchanged.
 */
#include "translate/http_proxy.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "common/slot.h"
#include "common/test_switches.h"
#include "common/text.h"
#include "translate/http_client.h"

namespace translate {

namespace {

using vorelin::err;
using vorelin::fill;

// The tests' vendor host map: written once at start by
// load_test_vendor_hosts, read by every relay call.
vorelin::Slot<VendorHostMap> vendor_hosts;

// Owns one libcurl URL handle. The handle can be null when allocation fails, so users test u
// before setting an address; copying is deleted because two owners would free it twice.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  // A part of the address, or nothing when it has none.
  std::optional<std::string> get(CURLUPart part) const {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out = v;
    curl_free(v);
    return out;
  }
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Reads comma-separated "host=address" entries. Blank entries are dropped silently, while
// malformed ones go to ignored, if given, and do not stop the rest.
VendorHostMap parse_vendor_host_map(std::string_view text, std::vector<std::string>* ignored) {
  VendorHostMap map;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string entry = vorelin::trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    auto skip = [&] {
      if (ignored) ignored->push_back(entry);
    };
    if (eq == std::string::npos || eq == 0) {
      skip();
      continue;
    }
    UrlHandle target;
    if (!target.u || curl_url_set(target.u, CURLUPART_URL, entry.c_str() + eq + 1, 0) != CURLUE_OK) {
      skip();
      continue;
    }
    auto scheme = target.get(CURLUPART_SCHEME);
    auto host = target.get(CURLUPART_HOST);
    auto path = target.get(CURLUPART_PATH);
    // libcurl reports an IPv6 host with its brackets, hence "[::1]".
    bool loopback = host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
    // An address without a path is reported as "/", so that is accepted; a longer path or a query
    // is refused because only scheme, host and port are kept.
    if (!scheme || (*scheme != "http" && *scheme != "https") || !loopback || (path && *path != "/") ||
        target.get(CURLUPART_QUERY)) {
      skip();
      continue;
    }
    map[lower(vorelin::trim_ascii(entry.substr(0, eq)))] =
        VendorHostTarget{*scheme, *host, target.get(CURLUPART_PORT).value_or("")};
  }
  return map;
}

void load_test_vendor_hosts() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = vorelin::test_switch("VORELIN_TEST_VENDOR_HOSTS");
    // Without the switch the slot stays unset, and the relay maps nothing.
    if (!text) return;
    std::vector<std::string> ignored;
    vendor_hosts.set(parse_vendor_host_map(text, &ignored));
    for (auto& e : ignored) std::fprintf(stderr, "VORELIN_TEST_VENDOR_HOSTS: ignored %s\n", e.c_str());
  });
}

std::optional<MappedUrl> map_vendor_url(const VendorHostMap& map, const std::string& url) {
  if (map.empty()) return std::nullopt;
  UrlHandle u;
  if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!host || !scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto it = map.find(lower(*host));
  if (it == map.end()) return std::nullopt;
  auto port = u.get(CURLUPART_PORT);  // only when the address names one
  // Taken before the handle is changed below, while it still holds the original host and port.
  MappedUrl out{"", port ? *host + ":" + *port : *host};
  const VendorHostTarget& to = it->second;
  curl_url_set(u.u, CURLUPART_SCHEME, to.scheme.c_str(), 0);
  curl_url_set(u.u, CURLUPART_HOST, to.host.c_str(), 0);
  // A null value clears the part; otherwise the original address's port would carry over to a
  // target that names none.
  curl_url_set(u.u, CURLUPART_PORT, to.port.empty() ? nullptr : to.port.c_str(), 0);
  auto mapped = u.get(CURLUPART_URL);
  if (!mapped) return std::nullopt;
  out.url = *mapped;
  return out;
}

vorelin::Result<vorelin::Json> zq_http_proxy(std::string url, std::string method,
                                             std::map<std::string, std::string> headers,
                                             std::optional<std::string> body) {
  if (!is_http_token(method)) return err("invalid HTTP method");
  if (body && body->size() > kRelayMaxRequestBytes) return err("请求体过大（上限 1 MiB）");

  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  bool has_host = false;
  for (auto& [name, value] : headers) {
    // The map's keys are case-sensitive, so the name is lowered to recognize a Host header in any
    // spelling. One from the caller takes precedence over the mapped one.
    has_host = has_host || lower(name) == "host";
    req.headers.emplace_back(name, value);
  }
  auto mapped = vendor_hosts.with(
      [&](const std::optional<VendorHostMap>& map) { return map ? map_vendor_url(*map, req.url) : std::nullopt; });
  if (mapped) {
    req.url = mapped->url;
    if (!has_host) req.headers.emplace_back("Host", mapped->host_header);
  }

  auto reply = http_send(req);
  // Only a failed exchange is an error; a reply with status 404 or 500 is returned as a normal
  // result.
  if (!reply) return reply.take_error();
  vorelin::Json out = vorelin::Json::object();
  out["status"] = reply->status;
  out["body"] = http_body_text(*reply);
  return out;
}

}  // namespace translate
