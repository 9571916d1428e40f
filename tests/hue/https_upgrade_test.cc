// A bridge followed from plain HTTP to HTTPS: which redirects are followed, and the client
// sending the request again there (same method and body) and every later one there at once.
#include "hue/https_upgrade.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hue/client.h"

namespace {

using hue::HttpResponse;
using hue::HueBridge;

constexpr char kUser[] = "secretuser01";

// Three outcomes are kept apart: an empty optional for a response that is no redirect, a port for
// one to follow, and an error for one refused. The 304 row shows that a Location header alone
// doesn't make a redirect. Where the target names no port, 443 is taken, and the scheme may be in
// capitals. Another host, plain HTTP, a relative path and a missing header are refused.
TEST(HttpsPortOfRedirectTest, FollowsOnlyHttpsOnTheAskedHost) {
  struct Case {
    int status;
    const char* location;  // nullptr: no Location header
    int port;              // 0: not a redirect; -1: refused
  };
  const Case cases[] = {
      {200, nullptr, 0},
      {304, "https://192.168.1.20/api/config", 0},
      {301, "https://192.168.1.20/api/config", 443},
      {302, "HTTPS://192.168.1.20/api/config", 443},
      {307, "https://192.168.1.20:8443/api/config", 8443},
      {308, "https://192.168.1.20", 443},
      {301, "https://192.168.1.99/api/config", -1},
      {301, "http://192.168.1.20:8080/api/config", -1},
      {301, "/api/config", -1},
      {301, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.location ? c.location : "(none)"));
    HttpResponse response;
    response.status = c.status;
    // Lower case here and "Location" in RedirectingBridge: the header has to be found in both
    // spellings.
    if (c.location) response.headers.emplace_back("location", c.location);
    auto port = hue::HttpsPortOfRedirect("http://192.168.1.20/api/config", response);
    if (c.port < 0) {
      ASSERT_FALSE(port);
      EXPECT_TRUE(hue::IsRefusedRedirect(port.error()));
      EXPECT_NE(port.error().text.find("not followed"), std::string::npos) << port.error().text;
      if (c.location) {
        EXPECT_NE(port.error().text.find(c.location), std::string::npos);
      }
    } else {
      ASSERT_TRUE(port) << port.error().text;
      // Turns the empty optional into the table's 0.
      EXPECT_EQ(port->value_or(0), c.port);
    }
  }
}

// A bridge at 192.168.1.20 that answers plain HTTP with `redirect` and HTTPS with `answer`.
class RedirectingBridge : public hue::HttpTransport {
 public:
  std::string redirect = "https://192.168.1.20/";
  std::string answer = "{}";

  hue::Result<HttpResponse> Perform(const hue::HttpRequest& request) override {
    std::scoped_lock lock(mu);
    requests.push_back(request);
    HttpResponse response;
    if (request.url.starts_with("http://")) {
      response.status = 301;
      // Keeps the path from "/api" on. The default redirect ends in a slash, so a request for
      // "/api" gets a Location ending in "//api"; the second request is still expected to have a
      // single slash, so the client can't just copy the Location.
      const std::string path = request.url.substr(request.url.find("/api"));
      response.headers.emplace_back("Location", redirect + path);
    } else {
      response.status = 200;
      response.body = answer;
    }
    return response;
  }

  std::vector<hue::HttpRequest> Requests() {
    std::scoped_lock lock(mu);
    return requests;
  }

 private:
  // Guards requests. The tests set redirect and answer without it, so those may change only while
  // no request is running.
  std::mutex mu;
  std::vector<hue::HttpRequest> requests;
};

// RegisterUser causes two requests, the plain one answered with 301 and its repeat over HTTPS. The
// client then remembers the port, so GetLights adds just one, three in all, and the observer isn't
// told a second time.
TEST(HttpsUpgradeTest, ARequestIsSentAgainOverHttpsAndEveryLaterOneGoesThereAtOnce) {
  RedirectingBridge bridge;
  hue::HueClient client(hue::HueClientOptions{}, bridge);
  std::vector<HueBridge> told;
  client.SetHttpsObserver([&](const HueBridge& upgraded) { told.push_back(upgraded); });
  // The third member, the bridge's id, is what the TLS check below expects as the certificate's
  // common name.
  const HueBridge plain{"192.168.1.20", "", "001788fffe0be0c1"};

  bridge.answer = R"([{"success": {"username": "secretuser01"}}])";
  auto user = client.RegisterUser(plain, "tarvel#hub");
  ASSERT_TRUE(user) << user.error().text;
  auto requests = bridge.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://192.168.1.20/api");
  // Still a POST with its body, over HTTPS with the bridge's certificate check.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].url, "https://192.168.1.20:443/api");
  EXPECT_EQ(requests[1].body, requests[0].body);
  ASSERT_TRUE(requests[1].tlsPeer);
  EXPECT_EQ(requests[1].tlsPeer->commonName, "001788fffe0be0c1");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].host, "192.168.1.20");
  EXPECT_EQ(told[0].httpsPort, 443);
  EXPECT_TRUE(told[0].user.empty());

  // A later request with the plain handle and the user never goes over plain HTTP.
  HueBridge paired = plain;
  paired.user = kUser;
  // The handle passed in carries no port; Reached supplies the one learned from the redirect.
  EXPECT_EQ(client.Reached(paired).httpsPort, 443);
  bridge.answer = "{}";
  ASSERT_TRUE(client.GetLights(paired));
  // Requests() returns a copy, so it has to be fetched again to see the new request.
  requests = bridge.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].url, std::string("https://192.168.1.20:443/api/") + kUser + "/lights");
  EXPECT_EQ(told.size(), 1u);
}

// The user is part of the request path and so of the Location that comes back. The error has to
// name the refused target with the user blanked out, nothing may be sent to the other host, and no
// port may be remembered.
TEST(HttpsUpgradeTest, ARedirectElsewhereIsAnErrorWithoutTheUser) {
  RedirectingBridge bridge;
  bridge.redirect = "https://10.0.0.9";
  hue::HueClient client(hue::HueClientOptions{}, bridge);
  auto lights = client.GetLights(HueBridge{"192.168.1.20", kUser, "001788fffe0be0c1"});
  ASSERT_FALSE(lights);
  EXPECT_NE(lights.error().text.find("https://10.0.0.9/api/<redacted>/lights not followed"),
            std::string::npos)
      << lights.error().text;
  EXPECT_EQ(lights.error().text.find(kUser), std::string::npos);
  EXPECT_EQ(bridge.Requests().size(), 1u);
  EXPECT_EQ(client.Reached(HueBridge{"192.168.1.20", kUser, "x"}).httpsPort, 0);
}

TEST(BridgeConfigTest, ReadsWhichBridgeThisOneReplaced) {
  for (const char* key : {"replacesbridgeid", "replacesBridgeId"}) {
    // nlohmann reads a list of pairs that each begin with a string as an object, here one with two
    // keys.
    auto config = hue::ReadBridgeConfig(
        nlohmann::ordered_json{{"bridgeid", "001788FFFE5C0D02"}, {key, "001788FFFE4A7B01"}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->replacesbridgeid, "001788FFFE4A7B01") << key;
  }
  auto none = hue::ReadBridgeConfig(
      nlohmann::ordered_json{{"bridgeid", "001788FFFE5C0D02"}, {"replacesbridgeid", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->replacesbridgeid, "");
}

}  // namespace
