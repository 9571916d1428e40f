/*
 * Checks the parts of the client that need no network: building a bridge's URL and the redacted
 * path shown in error texts, choosing when a TLS peer is checked, and finding the discovery URL.
 * One table feeds the same bridge and segments to BridgeUrl and RedactedPath, so the real and the
 * printable form are tested side by side. The discovery test changes the process environment and
 * clears it again.
 */
#include "hue/client.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace hue {
namespace {

// One bridge and its path segments with both expected results. The redacted form leaves out the
// host and replaces the user, which acts as the bridge's credential.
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
  // The views point into the parameter's own strings, which live as long as the test does.
  std::vector<std::string_view> views(c.segments.begin(), c.segments.end());
  // BridgeUrl takes an initializer list; the cases have at most three segments.
  auto call = [&](auto fn) {
    // The length of an initializer list is fixed where it is written, so each count needs its own
    // branch. A case with four segments would lose its last one here; add a branch before adding
    // such a case.
    switch (views.size()) {
      case 0: return fn(c.bridge, {});
      case 1: return fn(c.bridge, {views[0]});
      case 2: return fn(c.bridge, {views[0], views[1]});
      default: return fn(c.bridge, {views[0], views[1], views[2]});
    }
  };
  using Segments = std::initializer_list<std::string_view>;
  EXPECT_EQ(call([](const HueBridge& b, Segments s) { return BridgeUrl(b, s); }), c.url);
  EXPECT_EQ(call([](const HueBridge& b, Segments s) { return RedactedPath(b, s); }), c.redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BridgeUrlTest,
    ::testing::Values(
        UrlCase{"PlainHostGetsHttp", {"192.168.1.2", "tok", "id"}, {"lights"},
                "http://192.168.1.2/api/tok/lights", "/api/<redacted>/lights"},
        UrlCase{"HostWithPort", {"127.0.0.1:8080", "tok", ""}, {"lights", "3", "state"},
                "http://127.0.0.1:8080/api/tok/lights/3/state", "/api/<redacted>/lights/3/state"},
        UrlCase{"HttpKept", {"http://bridge.local", "tok", ""}, {"sensors"},
                "http://bridge.local/api/tok/sensors", "/api/<redacted>/sensors"},
        UrlCase{"HttpsAnyCaseKept", {"HTTPS://bridge.local", "tok", ""}, {"rules"},
                "HTTPS://bridge.local/api/tok/rules", "/api/<redacted>/rules"},
        UrlCase{"MixedCaseHttpKept", {"HtTp://10.0.0.5", "tok", ""}, {"lights"},
                "HtTp://10.0.0.5/api/tok/lights", "/api/<redacted>/lights"},
        UrlCase{"TrailingSlashesDropped", {"http://10.0.0.5//", "tok", ""}, {"/lights/"},
                "http://10.0.0.5/api/tok/lights", "/api/<redacted>/lights"},
        UrlCase{"RegistrationHasNoUser", {"10.0.0.5", "", ""}, {}, "http://10.0.0.5/api", "/api"},
        UrlCase{"UserCannotChangeThePath", {"10.0.0.5", "../x?y#z", ""}, {"lights"},
                "http://10.0.0.5/api/..%2Fx%3Fy%23z/lights", "/api/<redacted>/lights"},
        UrlCase{"NewLights", {"10.0.0.5", "tok", ""}, {"lights", "new"},
                "http://10.0.0.5/api/tok/lights/new", "/api/<redacted>/lights/new"},
        UrlCase{"HttpsPortGivesHttps", {"192.168.1.2", "tok", "id", 443}, {"lights"},
                "https://192.168.1.2:443/api/tok/lights", "/api/<redacted>/lights"},
        UrlCase{"HttpsPortOverridesAScheme", {"http://10.0.0.5/", "tok", "id", 8443}, {},
                "https://10.0.0.5:8443/api/tok", "/api/<redacted>"}),
    [](const auto& info) { return info.param.name; });

TEST(TlsPeerTest, OnlyHttpsBridgesCheckTheirPeerByIdAndPinnedKey) {
  // Without the port field the bridge is spoken to over plain http, so there is no peer to check
  // even though the id is known.
  EXPECT_FALSE(TlsPeerOf(HueBridge{"10.0.0.5", "tok", "001788fffe4a7b01"}).has_value());
  const auto peer = TlsPeerOf(HueBridge{"10.0.0.5", "tok", "001788fffe4a7b01", 443, "ab12"});
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->commonName, "001788fffe4a7b01");
  EXPECT_EQ(peer->pinnedKey, "ab12");
  // An Error is told apart here by its text alone, so the words "TLS peer refused" are a contract
  // between the code that reports the refusal and IsPeerRefused.
  EXPECT_TRUE(IsPeerRefused(Error{"GET /api/<redacted>/lights: TLS peer refused: key"}));
  EXPECT_FALSE(IsPeerRefused(Error{"GET /api/<redacted>/lights: Connection refused"}));
}

TEST(DiscoveryUrlTest, EnvironmentOverridesTheCloudService) {
  // The environment belongs to the whole process. It is cleared first so that a value from outside
  // cannot decide the result, and again at the end so that later tests do not see this URL.
  unsetenv("TARVEL_HUE_DISCOVERY_URL");
  EXPECT_EQ(DiscoveryUrlFromEnv(), "https://discovery.meethue.com/");
  setenv("TARVEL_HUE_DISCOVERY_URL", "", 1);
  EXPECT_EQ(DiscoveryUrlFromEnv(), "https://discovery.meethue.com/");
  setenv("TARVEL_HUE_DISCOVERY_URL", "http://127.0.0.1:9/discovery", 1);
  EXPECT_EQ(DiscoveryUrlFromEnv(), "http://127.0.0.1:9/discovery");
  // Default options take the URL from the environment when they are constructed, so the variable
  // has to be set before that.
  EXPECT_EQ(HueClientOptions{}.discoveryUrl, "http://127.0.0.1:9/discovery");
  unsetenv("TARVEL_HUE_DISCOVERY_URL");
}

}  // namespace
}  // namespace hue
