// Service origins from the environment: which overrides are honoured, and the
// one line a refused override leaves on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/config.h"

namespace {

const std::string kDefault = "https://cloud.vorelin.app";

struct Choice {
  std::string origin;
  std::string err;
};

// Runs choose_origin with an in-memory stream in place of standard error, so a test can check the
// origin and the exact text of the refusal together.
Choice choose(const char* value) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  std::string origin = shell::choose_origin("VORELIN_CLOUD_ORIGIN", value, kDefault, err);
  // Closing comes first because open_memstream fills in buf and len only on a flush or close; read
  // earlier, they could still be null and 0.
  std::fclose(err);
  Choice c{origin, std::string(buf, len)};
  std::free(buf);
  return c;
}

TEST(ServiceOrigins, HttpsAndLoopbackHttpOverridesAreHonoured) {
  struct Case {
    const char* value;
    const char* origin;
  };
  // One trailing slash is dropped, so ":8443/" comes back as ":8443", while upper case in the
  // scheme and host is accepted and returned as typed.
  for (Case c :
       {Case{"https://cloud.example.org", "https://cloud.example.org"},
        Case{"https://self-hosted.lan:8443/", "https://self-hosted.lan:8443"},
        Case{"http://127.0.0.1:41234", "http://127.0.0.1:41234"}, Case{"http://localhost:9", "http://localhost:9"},
        Case{"HTTP://LocalHost:8080", "HTTP://LocalHost:8080"}, Case{"http://[::1]:5000", "http://[::1]:5000"}}) {
    Choice got = choose(c.value);
    EXPECT_EQ(got.origin, c.origin) << c.value;
    EXPECT_EQ(got.err, "") << c.value;
  }
}

TEST(ServiceOrigins, OtherOverridesKeepTheDefaultWithOneLine) {
  // The refusals cover plain http to a host that is not loopback, another scheme, a loopback
  // address used as user name or as a prefix of a longer host, a path, a port with a letter and a
  // missing scheme.
  for (const char* value :
       {"http://192.168.1.5:8", "http://example.invalid:8", "ftp://127.0.0.1", "http://127.0.0.1@evil.example",
        "http://127.0.0.1.evil.example", "https://cloud.example.org/api", "http://localhost:80x", "127.0.0.1:8"}) {
    Choice got = choose(value);
    EXPECT_EQ(got.origin, kDefault) << value;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << value;
    EXPECT_NE(got.err.find("VORELIN_CLOUD_ORIGIN"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(value), std::string::npos) << got.err;
  }
}

TEST(ServiceOrigins, NoOverrideIsSilent) {
  // Null stands for an unset variable; an empty one counts the same.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    Choice got = choose(value);
    EXPECT_EQ(got.origin, kDefault);
    EXPECT_EQ(got.err, "");
  }
}

TEST(ServiceOrigins, PagesMayConnectToAnyHttpOrHttpsAddress) {
  std::string csp = shell::content_security_policy();
  auto at = csp.find("connect-src ");
  ASSERT_NE(at, std::string::npos);
  std::string connect = csp.substr(at, csp.find(';', at) - at);
  EXPECT_NE(connect.find(" https: "), std::string::npos) << connect;
  EXPECT_NE(connect.find(" http: "), std::string::npos) << connect;
}

}  // namespace
