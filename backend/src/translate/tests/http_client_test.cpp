// The shared HTTP client and the relay against the echo fake: what reaches
// the wire, what never does, redirects, time limits, size caps, proxies and
// parallel use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "echo_fake.h"
#include "translate/http_client.h"
#include "translate/http_proxy.h"

using namespace testing_support;
using translate::http_send;
using translate::HttpRequest;
using vorelin::Json;

namespace {

// A request, built up field by field.
struct Req : HttpRequest {
  explicit Req(std::string u, std::string m = "GET") {
    url = std::move(u);
    method = std::move(m);
  }
  // Returns the request itself, so calls chain on a temporary, which lives until the full
  // http_send expression ends. Headers are appended, so repeating a name keeps both entries.
  Req& header(std::string k, std::string v) {
    headers.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  Req& with_body(std::optional<std::string> b) {
    body = std::move(b);
    return *this;
  }
  Req& within(int ms) {
    timeout = std::chrono::milliseconds(ms);
    return *this;
  }
  Req& cap(size_t n) {
    max_response_bytes = n;
    return *this;
  }
};

// One fake serves the whole suite, so its log carries over from test to test. Tests therefore
// compare connection counts before and after, or pick out their own requests by path or query, and
// do not assume an empty log.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { echo = new EchoFake(); }
  static void TearDownTestSuite() {
    delete echo;
    echo = nullptr;
  }
  static EchoFake* echo;

  // The header values a request arrived with under `name` (any case).
  static std::vector<std::string> header(const Json& request, std::string_view name) {
    std::vector<std::string> out;
    // Each entry is a name and value pair. Collecting every match lets a test tell an absent
    // header (empty list) from an empty one (one empty string) and from a duplicate (two items).
    for (auto& pair : request["rawHeaders"]) {
      std::string k = pair[0];
      // The sizes are compared first, so the bounded comparison covers the whole name and never
      // reads past the view, which need not end in NUL.
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), k.size()) == 0) out.push_back(pair[1]);
    }
    return out;
  }
};
EchoFake* HttpClient::echo = nullptr;

TEST_F(HttpClient, SendsTheMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string arrived_body;
  };
  // The explicit length of 6 keeps the bytes after the NUL; built from the bare literal, the
  // string would be just "a".
  const std::string bytes("a\0b\xff\r\n", 6);
  for (const Case& c : std::vector<Case>{{"get", std::nullopt, ""},
                                         {"PATCH", std::string("{\"x\":1}"), "{\"x\":1}"},
                                         {"PUT", bytes, bytes},
                                         {"DELETE", std::nullopt, ""}}) {
    SCOPED_TRACE(c.method);
    auto r = http_send(Req(echo->url("/echo?q=%E4%B8%AD&b=1"), c.method)
                           .header("X-One", "1")
                           .header("X-Empty", "")
                           .header("X-Tab", "a\tb")
                           .with_body(c.body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    auto got = echo->last_request("/echo");
    // The first case sends lowercase "get" and expects it back in lowercase, so the client must
    // not normalise the method.
    EXPECT_EQ(got["method"], c.method);
    EXPECT_EQ(got["query"]["q"], "中");
    // Only the length is compared: the PUT body holds 0xff, which is not valid UTF-8 and could not
    // appear unchanged in a JSON string. The cases without a body expect 0.
    EXPECT_EQ(got["bodyLength"], c.arrived_body.size());
    EXPECT_EQ(header(got, "X-One"), std::vector<std::string>{"1"});
    EXPECT_EQ(header(got, "X-Empty"), std::vector<std::string>{""});
    EXPECT_EQ(header(got, "X-Tab"), std::vector<std::string>{"a\tb"});
    EXPECT_TRUE(header(got, "Content-Type").empty());
    EXPECT_TRUE(header(got, "Expect").empty());
  }
}

TEST_F(HttpClient, PostWithoutBodySendsAnEmptyOneAndOnlyTheCallersContentType) {
  auto r = http_send(Req(echo->url("/echo"), "POST"));
  ASSERT_TRUE(r) << r.error();
  auto got = echo->last_request("/echo");
  EXPECT_EQ(got["method"], "POST");
  // A POST without a body still has to state its length, as exactly one header with the value 0.
  EXPECT_EQ(header(got, "Content-Length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(header(got, "Content-Type").empty());
  EXPECT_TRUE(header(got, "Expect").empty());

  // A large body goes out at once, without waiting for "100 Continue".
  std::string big(2 << 20, 'z');
  r = http_send(Req(echo->url("/echo"), "POST").header("Content-Type", "text/plain").with_body(big));
  ASSERT_TRUE(r) << r.error();
  got = echo->last_request("/echo");
  EXPECT_EQ(got["bodyLength"], big.size());
  EXPECT_EQ(header(got, "Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_TRUE(header(got, "Expect").empty());
}

TEST_F(HttpClient, RefusesBadRequestsWithoutConnecting) {
  struct Case {
    Req req;
    std::string error_part;
  };
  const std::string ok_url = echo->url("/echo");
  // Each case breaks one part of the request: the method, a header value, a header name, the
  // scheme or the URL's form. A line feed or NUL in a value must be refused, since a line feed
  // would otherwise begin a header of its own.
  std::vector<Case> cases = {
      {Req(ok_url, "GE T"), "invalid HTTP method"},
      {Req(ok_url, ""), "invalid HTTP method"},
      {Req(ok_url, "GET\r\n"), "invalid HTTP method"},
      {Req(ok_url).header("X-A", "a\nInjected: 1"), "invalid HTTP header value"},
      {Req(ok_url).header("X-A", std::string("a\0b", 3)), "invalid HTTP header value"},
      {Req(ok_url).header("Bad Name", "1"), "invalid HTTP header name"},
      {Req(ok_url).header("", "1"), "invalid HTTP header name"},
      {Req("file:///etc/passwd"), "not allowed"},
      {Req("ftp://127.0.0.1/x"), "not allowed"},
      {Req("not an address"), "invalid URL"},
      {Req("/echo"), "invalid URL"},
      {Req(echo->url("/echo two")), "invalid URL"},
  };
  // Taken after earlier tests have already connected, so only the difference counts.
  size_t before = echo->connections();
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.url);
    auto r = http_send(c.req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // Gives the fake time to log a connection; without the pause the count could match merely
  // because a line had not been written yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(echo->connections(), before);
}

TEST_F(HttpClient, FollowsRedirectsOnlyToHttp) {
  // The target is percent-encoded so that its own query survives inside "to": it decodes to
  // /status?code=403. The final 403 is still a successful result, because an HTTP error status is
  // not a transport error.
  auto r = http_send(Req(echo->url("/redirect?to=/status%3Fcode%3D403")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->content_type, "application/json");

  r = http_send(Req(echo->url("/redirect?to=file:///etc/passwd")));
  ASSERT_FALSE(r);
  r = http_send(Req(echo->url("/redirect?to=ftp://127.0.0.1/x")));
  ASSERT_FALSE(r);
  // A redirect that keeps leading back to itself has to end in an error that mentions redirects,
  // not run on.
  r = http_send(Req(echo->url("/redirect?to=self")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("redirect"), std::string::npos) << r.error();
}

TEST_F(HttpClient, TheTimeLimitCoversTheWholeExchange) {
  // Here the limit of 400 ms runs out while the answer is still held back.
  auto late = http_send(Req(echo->url("/delay?ms=1500")).within(400));
  ASSERT_FALSE(late);
  // Here the reply is asked for in small steps, so a limit that restarted with each piece of data
  // would not trip; one over the whole exchange does.
  auto slow_body = http_send(Req(echo->url("/trickle?ms=1500&every=100")).within(400));
  ASSERT_FALSE(slow_body);
  // The same address in time answers, and the client is still usable.
  auto fine = http_send(Req(echo->url("/delay?ms=50")).within(2000));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->status, 200);
}

TEST_F(HttpClient, CapsTheReplyWithOrWithoutALength) {
  // The cap is inclusive: 300000 bytes pass and 300001 fail, both with a declared length and with
  // a chunked reply, where the size is known only by counting.
  for (const char* chunked : {"0", "1"}) {
    SCOPED_TRACE(chunked);
    auto over = http_send(Req(echo->url(std::string("/big?bytes=300001&chunked=") + chunked)).cap(300000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "响应体过大（上限 300000 字节）");
    auto at = http_send(Req(echo->url(std::string("/big?bytes=300000&chunked=") + chunked)).cap(300000));
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->body.size(), 300000u);
  }
  // No cap is set here, so the default applies: 8388609 is 8 * 1024 * 1024 + 1, one byte over. The
  // message gives this limit in MiB, while the 300000 above is given in bytes.
  auto eight = http_send(Req(echo->url("/big?bytes=8388609&chunked=1")));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error(), "响应体过大（上限 8 MiB）");
}

TEST_F(HttpClient, UsesTheEnvironmentsProxyButNeverForLoopback) {
  // The echo fake stands in for a proxy: a proxied request arrives with the
  // whole address as its target.
  setenv("http_proxy", echo->origin().c_str(), 1);
  auto direct = http_send(Req(echo->url("/echo?direct=1")));
  auto proxied = http_send(Req("http://vendor.example/echo?proxied=1"));
  // Cleared before any assertion, because a failed ASSERT returns at once and would leave the
  // proxy set for the tests that follow.
  unsetenv("http_proxy");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(echo->last_request("/echo")["query"]["direct"], "1");
  ASSERT_TRUE(proxied) << proxied.error();
  // The path looked up is the whole address, which is what the fake sees as target when it is used
  // as a proxy. A null result would mean that no such request arrived.
  EXPECT_FALSE(echo->last_request("http://vendor.example/echo").is_null());
}

TEST_F(HttpClient, ManyThreadsSendAtOnce) {
  std::vector<std::future<vorelin::Result<translate::HttpResponse>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(
        std::launch::async, [i] { return http_send(Req(echo->url("/delay?ms=1500&parallel=" + std::to_string(i)))); }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  // All eight were at the fake before the first answer left it.
  std::vector<int64_t> arrived;
  // The log also holds the other tests' requests, so only those carrying the "parallel" key are
  // counted.
  for (auto& r : echo->requests())
    if (r["query"].contains("parallel")) arrived.push_back(r["t"].get<int64_t>());
  ASSERT_EQ(arrived.size(), 8u);
  // Sent one after another, the second request could not arrive until the first was answered, 1500
  // ms later. A spread below that between the first and last arrival shows that the sends
  // overlapped.
  EXPECT_LT(*std::max_element(arrived.begin(), arrived.end()) - *std::min_element(arrived.begin(), arrived.end()),
            1500);
}

TEST_F(HttpClient, TheRelayAnswersStatusAndDecodedText) {
  auto r = translate::zq_http_proxy(echo->url("/status?code=403"), "GET", {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The dump is compared as text, which fixes the key order too: status first, then the body as a
  // string, not as nested JSON.
  EXPECT_EQ(r->dump(), R"({"status":403,"body":"{\"error\":{\"code\":403,\"message\":\"denied\"}}"})");

  // The four bytes are "中文" in GBK and are not valid UTF-8, so the expected text can only come
  // from decoding by the charset in the content type.
  r = translate::zq_http_proxy(echo->url("/bytes?hex=d6d0cec4&type=text/plain;%20charset=GBK"), "GET", {},
                               std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["body"], "中文");
}

TEST_F(HttpClient, TheRelayRefusesALargeBodyAndABadMethodBeforeConnecting) {
  size_t before = echo->connections();
  // One byte over the limit: (1 << 20) + 1 is 1048577. The request of exactly 1048576 bytes
  // further down is accepted.
  auto big = translate::zq_http_proxy(echo->url("/echo"), "POST", {}, std::string((1 << 20) + 1, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "请求体过大（上限 1 MiB）");
  auto bad = translate::zq_http_proxy(echo->url("/echo"), "GE T", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid HTTP method");
  auto at_cap = translate::zq_http_proxy(echo->url("/echo"), "POST", {}, std::string(1 << 20, 'a'));
  ASSERT_TRUE(at_cap) << at_cap.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // At most one new connection, for the accepted request. An equal count passes as well, since a
  // connection already open may be reused.
  EXPECT_LE(echo->connections(), before + 1);
}

}  // namespace

namespace {

// The tests' vendor map, as the program reads it at start: a vendor's request
// goes to the fake with the vendor's path, query and Host header.
TEST_F(HttpClient, TheTestVendorMapSendsAVendorsRequestToItsFake) {
  setenv("VORELIN_TEST_CONTROL", "/nonexistent", 1);
  setenv("VORELIN_TEST_VENDOR_HOSTS", ("translate.volcengineapi.com=" + echo->origin()).c_str(), 1);
  translate::load_test_vendor_hosts();
  // The map is read during the load call, so the variables can be cleared before the request is
  // sent and do not reach later code.
  unsetenv("VORELIN_TEST_VENDOR_HOSTS");
  unsetenv("VORELIN_TEST_CONTROL");

  auto r = translate::zq_http_proxy("https://translate.volcengineapi.com/?Action=TranslateText&Version=2020-06-01",
                                    "POST", {{"Content-Type", "application/json"}}, std::string(R"({"a":1})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  // The path is matched without its query, so "/" finds this request even though its URL carries
  // parameters.
  auto got = echo->last_request("/");
  EXPECT_EQ(got["query"]["Action"], "TranslateText");
  // Host must still name the vendor although the connection went to the fake's address.
  EXPECT_EQ(header(got, "Host"), std::vector<std::string>{"translate.volcengineapi.com"});
  EXPECT_EQ(got["body"], R"({"a":1})");
}

}  // namespace
