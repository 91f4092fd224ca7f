// The GTK host's page scheme: our pages from the program's own pack (with
// their Content-Security-Policy), the bridge's uploads, the builder's own
// schemes, and the page switches of the end-to-end tests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_switches.h"
#include "common/text.h"
#include "host/host.h"
#include "host/host_gtk_internal.h"
#include "host/pages.h"
#include "host/uploads.h"

namespace host {

using namespace gtk;

namespace gtk {

bool is_our_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kPageOrigin) + "/") || u == kPageOrigin;
}

}  // namespace gtk

namespace {

std::string content_security_policy(std::string_view script_hashes) {
  std::string csp = S().builder.csp;
  std::string hashes = script_hashes.empty() ? "" : " " + std::string(script_hashes);
  auto at = csp.find("{hashes}");
  if (at != std::string::npos) csp.replace(at, 8, hashes);
  return csp;
}

void finish_scheme(WebKitURISchemeRequest* req, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type must be a real header, or fetch() and streaming
  // WebAssembly compilation do not see it.
  if (!r.mime.empty()) {
    soup_message_headers_replace(h, "Content-Type", r.mime.c_str());
    webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
  }
  soup_message_headers_replace(h, "Content-Length", std::to_string(r.body.size()).c_str());
  for (auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Test switches of the page scheme, read once; honoured only while the test
// control channel is on (VORELIN_TEST_CONTROL), so normal runs never see them.
//   VORELIN_TEST_PAGE_DELAY="kestova-core.js=1500,kestova.js=4000"  answers those pages that many ms late
//   VORELIN_TEST_PAGE_MISSING="kestova-note.js"                     answers those pages "not found"
// They let the end-to-end tests make an early script arrive last, or one never arrive.
struct PageTestSwitches {
  std::map<std::string, guint> delay_ms;
  std::vector<std::string> missing;
};

const PageTestSwitches& page_test_switches() {
  static const PageTestSwitches switches = [] {
    PageTestSwitches s;
    auto items = [](const char* name) {
      std::vector<std::string> out;
      const char* v = vorelin::test_switch(name);
      std::string text = v ? v : "";
      for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        if (comma > at) out.push_back(text.substr(at, comma - at));
        at = comma + 1;
      }
      return out;
    };
    for (const std::string& item : items("VORELIN_TEST_PAGE_DELAY")) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      s.delay_ms["/" + item.substr(0, eq)] = static_cast<guint>(std::strtoul(item.c_str() + eq + 1, nullptr, 10));
    }
    for (const std::string& item : items("VORELIN_TEST_PAGE_MISSING")) s.missing.push_back("/" + item);
    return s;
  }();
  return switches;
}

struct DelayedPage {
  WebKitURISchemeRequest* req;
  SchemeResponse response;
};

gboolean finish_delayed_page(gpointer data) {
  auto* d = static_cast<DelayedPage*>(data);
  finish_scheme(d->req, d->response);
  g_object_unref(d->req);
  delete d;
  return G_SOURCE_REMOVE;
}

// A page's large string ahead of its invoke message (see bridge_script.cpp):
// its UTF-8 bytes POSTed with the per-launch key in "X-Vorelin-Key"; the
// answer is the upload's number, which the message then names. A byte array
// comes the same way as "application/octet-stream", kept apart from the text
// and not checked as UTF-8.
constexpr const char* kUploadPath = "/__bridge/upload";

// An upload's whole body, read on the task pool; the stream is let go.
template <class Bytes>
Bytes read_upload_body(GInputStream* body, goffset declared, GError** error) {
  Bytes bytes;
  if (declared > 0 && declared < goffset(Uploads::kMaxBytes)) bytes.reserve(size_t(declared) + (1 << 20));
  for (;;) {
    size_t at = bytes.size();
    bytes.resize(at + (1 << 20));
    gssize n = g_input_stream_read(body, bytes.data() + at, 1 << 20, nullptr, error);
    bytes.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
  }
  g_object_unref(body);
  return bytes;
}

void on_bridge_upload(WebKitURISchemeRequest* req) {
  SchemeResponse r;
  r.mime = "text/plain; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  // Test switch: VORELIN_TEST_REFUSE_UPLOADS=1 makes every upload fail, so that
  // the pages' fallback (the string inside the message) can be exercised.
  static const bool refuse_all = vorelin::test_switch("VORELIN_TEST_REFUSE_UPLOADS") != nullptr;
  if (refuse_all) {
    r.status = 503;
    r.body = "uploads refused";
    finish_scheme(req, r);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* key = headers ? soup_message_headers_get_one(headers, "X-Vorelin-Key") : nullptr;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  if (!method || std::string_view(method) != "POST" || !key || S().key != key || !body) {
    if (body) g_object_unref(body);
    r.status = 403;
    r.body = "refused";
    finish_scheme(req, r);
    return;
  }
  // The body is read and checked on the task pool, and the answer goes out
  // from the main loop: a document of megabytes never holds the loop.
  const goffset declared = soup_message_headers_get_content_length(headers);
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  const bool binary = type && std::string_view(type) == "application/octet-stream";
  g_object_ref(req);
  spawn_task([req, body, declared, binary] {
    SchemeResponse r;
    r.mime = "text/plain; charset=utf-8";
    r.headers.emplace_back("Cache-Control", "no-store");
    GError* error = nullptr;
    auto failed = [&] {
      if (!error) return false;
      r.status = 500;
      r.body = error->message ? error->message : "read failed";
      g_error_free(error);
      return true;
    };
    // A byte array is kept in the form of a binary argument, so that the
    // message naming it moves it there instead of copying megabytes.
    if (binary) {
      auto bytes = read_upload_body<std::vector<uint8_t>>(body, declared, &error);
      failed();
      dispatch([req, r = std::move(r), bytes = std::move(bytes)]() mutable {
        if (r.status == 200) r.body = std::to_string(S().byte_uploads.put(std::move(bytes)));
        finish_scheme(req, r);
        g_object_unref(req);
      });
      return;
    }
    auto text = read_upload_body<std::string>(body, declared, &error);
    if (!failed() && !vorelin::is_valid_utf8(text)) {
      r.status = 400;
      r.body = "not UTF-8 text";
    }
    dispatch([req, r = std::move(r), text = std::move(text)]() mutable {
      if (r.status == 200) r.body = std::to_string(S().uploads.put(std::move(text)));
      finish_scheme(req, r);
      g_object_unref(req);
    });
  });
}

constexpr size_t kLargePageBytes = 1u << 20;

void answer_page(WebKitURISchemeRequest* req, const std::string& path, const PageAsset* asset,
                 std::optional<std::string> body) {
  const PageTestSwitches& test = page_test_switches();
  SchemeResponse r;
  if (!asset || !body) {
    r.status = 404;
    r.mime = "text/plain; charset=utf-8";
    r.body = "not found";
    finish_scheme(req, r);
    return;
  }
  r.mime = std::string(asset->mime);
  r.body = std::move(*body);
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (r.mime.starts_with("text/html") || r.mime.starts_with("text/javascript"))
    r.headers.emplace_back("Content-Security-Policy", content_security_policy(asset->script_hashes));
  if (auto delay = test.delay_ms.find(path); delay != test.delay_ms.end()) {
    g_timeout_add(delay->second, finish_delayed_page,
                  new DelayedPage{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), std::move(r)});
    return;
  }
  finish_scheme(req, r);
}

}  // namespace

namespace gtk {

void on_page_request(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  SchemeResponse r;
  if (!is_our_page_uri(uri)) {
    r.status = 404;
    finish_scheme(req, r);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  if (path == kUploadPath) {
    on_bridge_upload(req);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  if (path == "/kestova.html") path = "/index.html";
  char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  if (unescaped) {
    path = unescaped;
    g_free(unescaped);
  }
  const PageTestSwitches& test = page_test_switches();
  bool missing = std::find(test.missing.begin(), test.missing.end(), path) != test.missing.end();
  const PageAsset* asset = missing ? nullptr : find_page(path);
  // Megabytes of page (the OCR runtime and models) are unpacked on the task
  // pool, so that loading them never holds the main loop.
  if (asset && asset->raw_size > kLargePageBytes) {
    g_object_ref(req);
    spawn_task([req, asset, path] {
      std::optional<std::string> body = page_bytes(*asset);
      dispatch([req, asset, path, body = std::move(body)]() mutable {
        answer_page(req, path, asset, std::move(body));
        g_object_unref(req);
      });
    });
    return;
  }
  answer_page(req, path, asset, asset ? page_bytes(*asset) : std::nullopt);
}

void on_custom_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  SchemeResponse r = (*handler)(uri ? uri : "");
  finish_scheme(req, r);
}

}  // namespace gtk

}  // namespace host
