/*
 * Checks how a URL is split into origin and path, and which proxy, if any, is chosen for the
 * result. The URL cases are a table run through ParseHttpUrl, where a null origin means that the
 * URL must be refused. The proxy tests feed parsed targets to ProxyFor after setting environment
 * variables, which are cleared after each test so that none leaks into the next.
 */
#include "hue/http/http_target.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using hue::HttpTarget;
using hue::ParseHttpUrl;

struct UrlCase {
  const char* name;
  const char* url;
  const char* origin;  // nullptr: refused
  const char* path;
};

class HttpTargetTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpTargetTest, TakesTheUrlApart) {
  auto target = ParseHttpUrl(GetParam().url);
  // A refused URL has no target to look into, so the case ends here and its path is not used.
  if (GetParam().origin == nullptr) {
    EXPECT_FALSE(target.has_value());
    return;
  }
  ASSERT_TRUE(target.has_value()) << target.error().text;
  EXPECT_EQ(target->Origin(), GetParam().origin);
  EXPECT_EQ(target->path, GetParam().path);
}

// The origin always spells out the port, 80 for http and 443 for https when the URL has none, and
// has its scheme in lower case. A fragment is dropped, a query without a path gets "/" in front,
// and 99999 is refused as it exceeds the highest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Urls, HttpTargetTest,
    ::testing::Values(
        UrlCase{"PlainHost", "http://192.168.1.20/api/u/lights", "http://192.168.1.20:80",
                "/api/u/lights"},
        UrlCase{"SchemeInCapitals", "HTTPS://bridge.local:8443/api", "https://bridge.local:8443",
                "/api"},
        UrlCase{"NoPath", "https://discovery.meethue.com", "https://discovery.meethue.com:443",
                "/"},
        UrlCase{"QueryAndFragment", "http://h/x?a=1#frag", "http://h:80", "/x?a=1"},
        UrlCase{"QueryWithoutPath", "http://h?a=1", "http://h:80", "/?a=1"},
        UrlCase{"Ipv6", "http://[fe80::1]:8080/api", "http://[fe80::1]:8080", "/api"},
        UrlCase{"OtherScheme", "ftp://h/api", nullptr, nullptr},
        UrlCase{"UserInfo", "http://user:pw@h/api", nullptr, nullptr},
        UrlCase{"EmptyHost", "http:///api", nullptr, nullptr},
        UrlCase{"BadPort", "http://h:99999/api", nullptr, nullptr},
        UrlCase{"PortNotANumber", "http://h:8x/api", nullptr, nullptr},
        UrlCase{"LineBreakInPath", "http://h/api\r\nX-Injected: 1", nullptr, nullptr},
        UrlCase{"BlankInPath", "http://h/api /x", nullptr, nullptr}),
    [](const auto& info) { return info.param.name; });

// The environment is process-wide: each case sets what it needs and clears it again.
class ProxyTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and clears both spellings because either can name a proxy.
  void TearDown() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      unsetenv(name);
    }
  }
  static HttpTarget target(const char* url) { return ParseHttpUrl(url).value(); }
};

TEST_F(ProxyTest, UsesTheProxyOfTheSchemeUnlessTheHostIsExempt) {
  setenv("https_proxy", "http://proxy.lan:3128/", 1);
  // The blank after the comma is not part of the entry, and the leading dot covers both
  // a.internal.example and internal.example itself.
  setenv("no_proxy", "localhost, .internal.example", 1);

  auto proxy = hue::ProxyFor(target("https://discovery.meethue.com/"));
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->host, "proxy.lan");
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_FALSE(hue::ProxyFor(target("http://discovery.meethue.com/")).has_value());
  EXPECT_FALSE(hue::ProxyFor(target("https://a.internal.example/")).has_value());
  EXPECT_FALSE(hue::ProxyFor(target("https://internal.example/")).has_value());
  // Not on the exemption list: a loopback address goes without a proxy anyway.
  EXPECT_FALSE(hue::ProxyFor(target("https://127.0.0.1:8443/")).has_value());
}

TEST_F(ProxyTest, IgnoresAProxyItCannotUse) {
  // An unsupported proxy scheme counts as no proxy rather than as an error, so the request would
  // go out directly.
  setenv("HTTPS_PROXY", "socks5://proxy.lan:1080", 1);
  EXPECT_FALSE(hue::ProxyFor(target("https://discovery.meethue.com/")).has_value());
}

}  // namespace
