/*
 * Checks how bridge addresses become request URLs, when a bridge's TLS peer is checked, and how
 * failed requests turn into typed errors. The URL and failure tests are tables whose rows run as
 * separate named tests. The failure tests drive a real HueClient over a fake transport that
 * answers by method and path, so status, headers and body pass through the client's own error
 * handling. The last test changes the process environment and has to restore it.
 */
#include "hue/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "tests/support/fake_http.h"

namespace hue {
namespace {

// One bridge and path with both renderings: url is the full request address, redacted the path
// alone with the user name replaced.
struct UrlCase {
  const char* name;
  HueBridge bridge;
  std::vector<std::string> segments;
  const char* url;
  const char* redacted;
};

class BridgeUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BridgeUrlTest, JoinsHostApiUserAndSegments) {
  const UrlCase& c = GetParam();
  // The views point into the strings of the test parameter, which outlives the test body.
  std::vector<std::string_view> views(c.segments.begin(), c.segments.end());
  // BridgeUrl takes an initializer list; the cases have at most three segments.
  auto call = [&](auto fn) {
    // The length of a braced list is fixed at compile time, so each segment count needs its own
    // branch. A case with four segments would need a new branch, since the default passes on just
    // three.
    switch (views.size()) {
      case 0:
        return fn(c.bridge, {});
      case 1:
        return fn(c.bridge, {views[0]});
      case 2:
        return fn(c.bridge, {views[0], views[1]});
      default:
        return fn(c.bridge, {views[0], views[1], views[2]});
    }
  };
  using Segments = std::initializer_list<std::string_view>;
  // A braced list has no type of its own to deduce, so these lambdas spell out Segments as their
  // parameter.
  EXPECT_EQ(call([](const HueBridge& b, Segments s) { return BridgeUrl(b, s); }), c.url);
  EXPECT_EQ(call([](const HueBridge& b, Segments s) { return RedactedPath(b, s); }), c.redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BridgeUrlTest,
    ::testing::Values(
        UrlCase{"PlainHostGetsHttp",
                {"192.168.1.2", "tok", "id"},
                {"lights"},
                "http://192.168.1.2/api/tok/lights",
                "/api/<redacted>/lights"},
        UrlCase{"HostWithPort",
                {"127.0.0.1:8080", "tok", ""},
                {"lights", "3", "state"},
                "http://127.0.0.1:8080/api/tok/lights/3/state",
                "/api/<redacted>/lights/3/state"},
        UrlCase{"HttpKept",
                {"http://bridge.local", "tok", ""},
                {"sensors"},
                "http://bridge.local/api/tok/sensors",
                "/api/<redacted>/sensors"},
        UrlCase{"HttpsAnyCaseKept",
                {"HTTPS://bridge.local", "tok", ""},
                {"rules"},
                "HTTPS://bridge.local/api/tok/rules",
                "/api/<redacted>/rules"},
        UrlCase{"MixedCaseHttpKept",
                {"HtTp://10.0.0.5", "tok", ""},
                {"lights"},
                "HtTp://10.0.0.5/api/tok/lights",
                "/api/<redacted>/lights"},
        UrlCase{"TrailingSlashesDropped",
                {"http://10.0.0.5//", "tok", ""},
                {"/lights/"},
                "http://10.0.0.5/api/tok/lights",
                "/api/<redacted>/lights"},
        UrlCase{"RegistrationHasNoUser", {"10.0.0.5", "", ""}, {}, "http://10.0.0.5/api", "/api"},
        UrlCase{"UserCannotChangeThePath",
                {"10.0.0.5", "../x?y#z", ""},
                {"lights"},
                "http://10.0.0.5/api/..%2Fx%3Fy%23z/lights",
                "/api/<redacted>/lights"},
        UrlCase{"NewLights",
                {"10.0.0.5", "tok", ""},
                {"lights", "new"},
                "http://10.0.0.5/api/tok/lights/new",
                "/api/<redacted>/lights/new"},
        UrlCase{"HttpsPortGivesHttps",
                {"192.168.1.2", "tok", "id", 443},
                {"lights"},
                "https://192.168.1.2:443/api/tok/lights",
                "/api/<redacted>/lights"},
        UrlCase{"HttpsPortOverridesAScheme",
                {"http://10.0.0.5/", "tok", "id", 8443},
                {},
                "https://10.0.0.5:8443/api/tok",
                "/api/<redacted>"}),
    [](const auto& info) { return info.param.name; });

TEST(TlsPeerTest, OnlyHttpsBridgesCheckTheirPeerByIdAndPinnedKey) {
  // With no HTTPS port the bridge is spoken to over plain HTTP, so there is no peer to check, even
  // though its id is known.
  EXPECT_FALSE(TlsPeerOf(HueBridge{"10.0.0.5", "tok", "001788fffe4a7b01"}).has_value());
  const auto peer = TlsPeerOf(HueBridge{"10.0.0.5", "tok", "001788fffe4a7b01", 443, "ab12"});
  ASSERT_TRUE(peer.has_value());
  // The bridge id doubles as the common name expected in the certificate.
  EXPECT_EQ(peer->commonName, "001788fffe4a7b01");
  EXPECT_EQ(peer->pinnedKey, "ab12");
}

// How a change of light state can fail, as the callers that retry or give up see it.
struct FailureCase {
  const char* name;
  int status;
  const char* body;
  hue::HttpHeaders headers;
  ErrorKind kind;
  // Its meaning follows kind: the HTTP status for kHttpStatus, the type from the bridge's error
  // body for kApi, and 0 for kOther.
  int code;
  // Empty both when the header is absent and when its value is not a number of seconds.
  std::optional<std::chrono::milliseconds> retryAfter;
};

class BridgeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BridgeFailureTest, CarriesItsKindCodeAndRetryAfter) {
  const FailureCase& c = GetParam();
  tarvel::testing::FakeHttpTransport http;
  // The path must match what the client builds from user "u" and light 1, because the fake looks
  // answers up by method and path.
  http.SetAnswer("PUT", "/api/u/lights/1/state", c.body, c.status, c.headers);
  HueClient client({}, http);
  const auto set = client.ChangeLightState(HueBridge{"127.0.0.1", "u", "id"}, 1,
                                           nlohmann::ordered_json{{"on", true}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, c.kind);
  EXPECT_EQ(set.error().code, c.code);
  EXPECT_EQ(set.error().retryAfter, c.retryAfter);
  // The user name is a credential and part of the request path, so it must not leak into error
  // text that may be logged.
  EXPECT_EQ(set.error().text.find("/u/"), std::string::npos) << set.error().text;
}

// An error body from the bridge wins over the HTTP status: 901 inside a 200 is a failure, and type
// 1 inside a 403 is reported as 1, not 403. A body that is no such error leaves the status as the
// code, as with the HTML 429. A 200 that is not JSON has neither, hence kOther with 0. Header
// names match in any case, but only a number gives a wait: "1" becomes one second, a date gives
// none.
INSTANTIATE_TEST_SUITE_P(
    Answers, BridgeFailureTest,
    ::testing::Values(
        FailureCase{"TooManyRequestsAsHtml",
                    429,
                    "<html><body>429</body></html>",
                    {{"Retry-After", "1"}},
                    ErrorKind::kHttpStatus,
                    429,
                    std::chrono::seconds(1)},
        FailureCase{"TooManyRequestsWithoutRetryAfter",
                    429,
                    "",
                    {},
                    ErrorKind::kHttpStatus,
                    429,
                    std::nullopt},
        FailureCase{"RetryAfterAsADateIsIgnored",
                    503,
                    "busy",
                    {{"retry-after", "Fri, 31 Dec 1999 23:59:59 GMT"}},
                    ErrorKind::kHttpStatus,
                    503,
                    std::nullopt},
        FailureCase{"InternalError901In200",
                    200,
                    R"([{"error":{"type":901,"address":"/lights/1/state","description":"busy"}}])",
                    {},
                    ErrorKind::kApi,
                    901,
                    std::nullopt},
        FailureCase{
            "DeviceOff201",
            200,
            R"([{"error":{"type":201,"address":"/lights/1/state/bri","description":"off"}}])",
            {},
            ErrorKind::kApi,
            201,
            std::nullopt},
        FailureCase{
            "UnauthorizedUserIn403",
            403,
            R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])",
            {},
            ErrorKind::kApi,
            1,
            std::nullopt},
        FailureCase{"NotJson", 200, "<html/>", {}, ErrorKind::kOther, 0, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The table above runs under the prefixed name Answers/BridgeFailureTest, so this plain test can
// use the same suite name without a clash.
TEST(BridgeFailureTest, TransportFailuresKeepTheirKind) {
  tarvel::testing::FakeHttpTransport http;
  http.SetFailure("GET", "/api/u/lights", "cannot connect to http://127.0.0.1");
  HueClient client({}, http);
  const auto lights = client.GetLights(HueBridge{"127.0.0.1", "u", "id"});
  ASSERT_FALSE(lights.has_value());
  EXPECT_EQ(lights.error().kind, ErrorKind::kConnection);
  // An unreachable bridge must not be taken for one whose identity was refused.
  EXPECT_FALSE(IsPeerRefused(lights.error()));
}

TEST(DiscoveryUrlTest, EnvironmentOverridesTheCloudService) {
  // Clears whatever the calling shell has set, so that the first check sees the built-in default.
  unsetenv("TARVEL_HUE_DISCOVERY_URL");
  EXPECT_EQ(DiscoveryUrlFromEnv(), "https://discovery.meethue.com/");
  // A variable that is set but empty counts as not set.
  setenv("TARVEL_HUE_DISCOVERY_URL", "", 1);
  EXPECT_EQ(DiscoveryUrlFromEnv(), "https://discovery.meethue.com/");
  setenv("TARVEL_HUE_DISCOVERY_URL", "http://127.0.0.1:9/discovery", 1);
  EXPECT_EQ(DiscoveryUrlFromEnv(), "http://127.0.0.1:9/discovery");
  // Options built while the variable is set pick it up without being told.
  EXPECT_EQ(HueClientOptions{}.discoveryUrl, "http://127.0.0.1:9/discovery");
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  // EXPECT carries on after a failure, so this line is still reached then.
  unsetenv("TARVEL_HUE_DISCOVERY_URL");
}

}  // namespace
}  // namespace hue
