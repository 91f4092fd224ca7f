/*
 * Turns an HttpRequest into one blocking libcurl transfer. http_send checks the method, headers
 * and address before it touches the network, then joins its own easy handle to the process-wide
 * share handle and runs it. Reply bytes arrive through write_body, which fills the response and
 * notes in a BodySink when the limit is passed, so that http_send can tell this from other
 * failures. libcurl keeps pointers to the request body, header list, sink and error buffer, not
 * copies, so they must stay alive until curl_easy_perform returns.
 */
#include "translate/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "translate/text_decode.h"

namespace translate {

namespace {

using vorelin::err;
using vorelin::fill;

// The shared part of every request: built once, on the first request, and
// kept until the process ends. Its locks guard what the share handle shares
// (connections, DNS answers, TLS sessions) across the threads that send.
struct SharedClient {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value libcurl passes in.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string no_proxy;  // the environment's list plus the loopback addresses
};

// The access argument is ignored: shared readers take the mutex exclusively, just as writers do.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedClient*>(user)->locks[data].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) { static_cast<SharedClient*>(user)->locks[data].unlock(); }

// libcurl takes proxies from the environment; CURLOPT_NOPROXY replaces the
// environment's no_proxy, so the user's list is carried over and loopback is
// added: the local service and the tests' servers are never proxied.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? vorelin::trim_ascii(env) : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

SharedClient* shared_client() {
  // The static's initializer runs once, even when several threads send their first request
  // together. A failure is kept as well: a null result here makes each later request fail with
  // "HTTP client unavailable".
  static SharedClient* client = []() -> SharedClient* {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    auto c = std::make_unique<SharedClient>();
    c->share = curl_share_init();
    if (!c->share) return nullptr;
    curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    // The callbacks get this raw pointer, which stays valid because release() below gives up
    // ownership without freeing the object.
    curl_share_setopt(c->share, CURLSHOPT_USERDATA, c.get());
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    c->no_proxy = no_proxy_list();
    return c.release();
  }();
  return client;
}

struct BodySink {
  std::string* body;
  size_t max;
  bool too_large = false;
};

// Called by libcurl for each piece of the body. The limit is tested before appending, so the body
// never grows past max; a body of exactly max bytes is still accepted.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    // A count other than n makes libcurl fail with a general write error; too_large records the
    // real reason.
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whole mebibytes are shortened: 8388608 gives "8 MiB", while 1000 stays "1000 字节".
std::string size_text(size_t bytes) {
  if (bytes % (1u << 20) == 0) return fill("{} MiB", bytes >> 20);
  return fill("{} 字节", bytes);
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The address as libcurl's parser reads it, when it is an absolute http or
// https address with a host.
vorelin::Result<std::unique_ptr<CURLU, CurlUrlDeleter>> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return err("invalid URL: out of memory");
  // With no flags set, libcurl does not guess a missing scheme, so "localhost/x" is refused here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return err(fill("invalid URL: {}", curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return err("invalid URL: no scheme");
  std::string s = scheme;
  // Strings from curl_url_get belong to the caller, so the scheme is copied first and then freed.
  curl_free(scheme);
  if (s != "http" && s != "https") return err(fill("URL scheme is not allowed: {}", s));
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return err("invalid URL: no host");
  curl_free(host);
  return u;
}

}  // namespace

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Refusing CR and LF keeps a value from starting another header line. Tabs, bytes from 0x80 up and
// an empty value pass.
bool is_http_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

vorelin::Result<HttpResponse> http_send(const HttpRequest& req) {
  if (!is_http_token(req.method)) return err("invalid HTTP method");
  bool has_content_type = false, has_expect = false;
  for (auto& [name, value] : req.headers) {
    if (!is_http_token(name)) return err(fill("invalid HTTP header name: {}", vorelin::lossy_utf8(name)));
    // The name has passed the token check and is plain ASCII by now, so it needs no repair in the
    // message, unlike the one above.
    if (!is_http_header_value(value)) return err(fill("invalid HTTP header value for {}", name));
    has_content_type = has_content_type || iequals(name, "Content-Type");
    has_expect = has_expect || iequals(name, "Expect");
  }
  auto url = parse_url(req.url);
  if (!url) return url.take_error();

  SharedClient* client = shared_client();
  if (!client) return err("HTTP client unavailable");
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return err("HTTP client unavailable");
  CURL* c = h.get();

  HttpResponse out;
  BodySink sink{&out.body, req.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_CURLU, url->get());
  curl_easy_setopt(c, CURLOPT_SHARE, client->share);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
  // sending threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets never pass through parse_url, so the scheme rule has to be set for them
  // separately.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_NOPROXY, client->no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Refuses a reply whose announced length is already over the limit; write_body catches those
  // that announce none or grow when decoded.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));

  // The method goes out as given. A body (and any POST) is sent as the
  // request's bytes; HEAD must not wait for a body.
  static const std::string empty;
  // The empty string is static because libcurl is given a pointer to its data. With it, a POST
  // without a body still goes out with length 0.
  const std::string* body = req.body ? &*req.body : (req.method == "POST" ? &empty : nullptr);
  if (body) {
    // The explicit size lets a body contain NUL bytes; otherwise libcurl would measure it as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // POSTFIELDS turns the request into a POST, and this replaces only the method word, as for a
    // PUT with a body. A real POST is left alone, so libcurl's own method changes on redirects
    // still apply.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    // Reached for methods such as DELETE without a body, and for "get", since the comparison is
    // case-sensitive.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  // In libcurl's header list "Name;" sends a header with an empty value, whereas "Name:"
  // suppresses the header. An empty X-A is therefore added as "X-A;", and the two lines below use
  // the colon form to drop libcurl's defaults.
  for (auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl would add a form Content-Type to a body and "Expect: 100-continue"
  // to a large one; the caller's headers are the only ones that go out.
  if (body && !has_content_type) add("Content-Type:");
  if (!has_expect) add("Expect:");
  // Takes ownership only after the last append, when the head of the list is final.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  // Tested before the general error, because a transfer stopped by write_body also ends with rc
  // set.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return err(fill("响应体过大（上限 {}）", size_text(req.max_response_bytes)));
  // The error buffer holds the more specific text when libcurl filled it; otherwise the code's
  // standard text is used.
  if (rc != CURLE_OK) return err(*errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  // This pointer belongs to the easy handle, so it is copied and not freed.
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
  return out;
}

std::string http_body_text(const HttpResponse& response) {
  return decode_body_text(response.body, response.content_type);
}

}  // namespace translate
