// The built service against the newest bridges: one that answers plain HTTP only with a
// redirect to HTTPS (paired from scratch, or starting to redirect while paired), a redirect
// to anywhere else, and a bridge that replaced the paired one and is taken over when the hub
// connects. Every pause is shortened through the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Upper-case here, while the tests look for the lower-case form in `last_err` and send it that way
// in a login, so stored ids are compared with hue::SameBridgeId rather than as strings.
constexpr const char* kNewBridgeId = "001788FFFE5C0D02";

// With both defaults the simulated bridge has the very id the configuration is paired with and
// replaces nothing. A replacement needs both other arguments: the id it took over from and an id
// of its own.
SimBridgeOptions Model(const std::string& model, const std::string& replaces = "",
                       const std::string& bridgeId = kSimBridgeId) {
  SimBridgeOptions options;
  options.model = model;
  options.replaces = replaces;
  options.bridgeId = bridgeId;
  return options;
}

// Tests adjust `config` and the simulated bridge first and call StartService afterwards, because
// what the service meets at its start is part of each case.
class RedirectFixture : public ServiceFixture {
 protected:
  explicit RedirectFixture(SimBridgeOptions options)
      : ServiceFixture("tarvel-redirect", std::move(options)) {}

  void StartService() {
    // The mDNS query goes to a loopback port and is waited on for only 50 ms, so finding the
    // bridge rests on the simulated discovery URL and not on the network the test runs in.
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                      {"TARVEL_HUE_TIMEOUT_MS", "2000"},
                      {"TARVEL_BRIDGE_RETRY_MS", "200"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"},
                      {"TARVEL_MDNS_DESTINATION", "127.0.0.1:9"},
                      {"TARVEL_MDNS_WAIT_MS", "50"},
                      {"TARVEL_STREAM_REOPEN_MS", "100"}});
  }

  // The full report's connection state and last error once `match` holds, else the last seen.
  json StatesOnce(const std::function<bool(const json&)>& match,
                  std::chrono::milliseconds deadline = 15s) {
    // The deadline is checked only between rounds, and a round may wait 5 s for its report. With
    // the default 15 s, a round begun at 14.9 s can therefore end near 20 s. Running out of time
    // is not a failure here, so callers check the returned states again.
    const auto end = std::chrono::steady_clock::now() + deadline;
    json states;
    while (std::chrono::steady_clock::now() < end) {
      const json report = WaitForStateReport(*hub, 5s);
      states = report.is_object() ? report["val"] : json();
      // The matchers call value(), which throws on anything but an object, so a round without a
      // report must not reach them.
      if (states.is_object() && match(states)) return states;
      std::this_thread::sleep_for(100ms);
    }
    return states;
  }

  // Plain HTTP requests whose path carries one of the bridge's users.
  std::vector<std::string> PlainRequestsWithAUser() {
    // The users are read from the bridge at the time of the call, so one created by pairing during
    // the test counts too.
    std::vector<std::string> found;
    const std::vector<std::string> users = sim.Users();
    for (const SimRequest& r : sim.Requests()) {
      if (r.tls) continue;
      for (const std::string& user : users) {
        // An empty user has to be skipped: find("") succeeds at position 0 of every path and would
        // list every plain request.
        if (!user.empty() && r.path.find(user) != std::string::npos) {
          found.push_back(r.method + " " + r.path);
        }
      }
    }
    return found;
  }

  // The whole path is compared, including kSimUser, so this holds only for a service polling with
  // the user from the configuration. After a pairing that creates another user it would time out.
  bool SensorPollOverHttps(std::chrono::milliseconds deadline = 15s) {
    return sim.WaitForRequest(
        [](const SimRequest& r) {
          return r.tls && r.path == std::string("/api/") + kSimUser + "/sensors";
        },
        deadline);
  }

  json Remembered() {
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a parse
    // error.
    return json::parse(service.ReadFile("data/bridge.json"), nullptr, false);
  }
};

class NewestBridgeTest : public RedirectFixture {
 protected:
  // Keeps the paired bridge's id. The first test relies on this model redirecting from the start,
  // and the second has to switch that off to begin with.
  NewestBridgeTest() : RedirectFixture(Model("BSB003")) {}
};

TEST_F(NewestBridgeTest, PairsOverHttpsWhenFoundWithoutAPortAndNeverSendsTheUserOverHttp) {
  // Without a user and a bridge id the service starts unpaired, which the wait for NOT_CONFIGURED
  // confirms before any command is sent.
  config["token"] = "";
  config["bridge_id"] = "";
  StartService();
  ASSERT_TRUE(service.WaitForStderr("New APP state = NOT_CONFIGURED", 15s));
  ASSERT_TRUE(sim.ClearRequests());

  const json discovered = AskAdapter(*hub, "cmd.bridge.discover", "null", nullptr);
  ASSERT_TRUE(discovered.is_object());
  EXPECT_EQ(discovered["val"].value("op_status", ""), "ok") << discovered.dump();
  // The press must come before the connect command, since a registration without it is refused.
  ASSERT_TRUE(sim.PressLinkButton());
  const json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"].value("op_status", ""), "ok") << reply.dump();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 15s));
  EXPECT_TRUE(sim.WaitForEventStreams(1, 15s));

  // The registration went over HTTPS and stayed a POST; the user never went over plain HTTP.
  bool registeredOverHttps = false;
  // The flag is needed because the checks inside the loop would also pass if no registration had
  // been recorded at all.
  for (const SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == "/api") {
      EXPECT_TRUE(r.tls) << "a POST /api over plain HTTP";
      registeredOverHttps = registeredOverHttps || (r.tls && r.status == 200);
    }
    // Method and path are joined without a space and compared whole, so a GET of /api/config does
    // not trip this. HTTP clients commonly turn a POST into a GET when they follow a 301 or 302,
    // and that would lose the registration's body.
    EXPECT_NE(r.method + r.path, "GET/api") << "a POST turned into a GET";
  }
  EXPECT_TRUE(registeredOverHttps);
  EXPECT_EQ(PlainRequestsWithAUser(), std::vector<std::string>{});
  // The key shown over HTTPS is pinned, and the next start goes to HTTPS at once.
  const json pin = json::parse(service.ReadFile("data/bridge_key.json"), nullptr, false);
  EXPECT_EQ(pin.value("key", ""), sim.CertificateKeySha256());
  // Scheme and port are checked together: https with the old HTTP port would not reach the bridge.
  EXPECT_EQ(Remembered().value("scheme", ""), "https") << Remembered().dump();
  EXPECT_EQ(Remembered().value("port", 0), sim.httpsPort());
}

TEST_F(NewestBridgeTest, APairedHttpBridgeThatStartsRedirectingIsFollowedToHttps) {
  ASSERT_TRUE(sim.SetRedirect(""));  // as before its firmware update
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  // Proves the service was really talking plain HTTP before the redirect is switched on; otherwise
  // the test would not show a change of scheme.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return !r.tls; }, 10s));

  ASSERT_TRUE(sim.SetRedirect("https"));
  // Waits until the service has run into the redirect, so the HTTPS poll that follows is a result
  // of it.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.outcome == "redirected"; },
                                 15s));
  ASSERT_TRUE(SensorPollOverHttps());
  EXPECT_TRUE(sim.WaitForEventStreams(1, 15s));
  const json states =
      StatesOnce([](const json& s) { return s.value("connection", "") == "CONNECTED"; });
  EXPECT_EQ(states.value("connection", ""), "CONNECTED") << states.dump();
  EXPECT_TRUE(service.WaitForStderr("redirects plain HTTP to HTTPS", 5s));

  // From now on nothing goes over plain HTTP with the user.
  ASSERT_TRUE(sim.ClearRequests());
  ASSERT_TRUE(SensorPollOverHttps());
  ASSERT_TRUE(SensorPollOverHttps());
  EXPECT_EQ(PlainRequestsWithAUser(), std::vector<std::string>{});
  EXPECT_EQ(Remembered().value("scheme", ""), "https") << Remembered().dump();
  const json pin = json::parse(service.ReadFile("data/bridge_key.json"), nullptr, false);
  EXPECT_EQ(pin.value("key", ""), sim.CertificateKeySha256());
}

TEST_F(NewestBridgeTest, ARedirectAnywhereElseIsRefusedWithItsText) {
  struct Case {
    const char* name;
    std::string to;
    int status;
  };
  const std::string httpsPort = std::to_string(sim.httpsPort());
  // The first target keeps HTTPS but changes the host; the second keeps the host but not HTTPS.
  // Each breaks just one condition, so a check of only the host or only the scheme would fail one
  // of the cases.
  for (const Case& c : {Case{"another host", "https://127.0.0.2:" + httpsPort, 302},
                        Case{"plain http", "http://127.0.0.1:" + httpsPort, 307}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    // Removes what an earlier round remembered about the bridge, so each case starts by finding it
    // anew.
    std::filesystem::remove(service.WorkDir() + "/data/bridge.json");
    ASSERT_TRUE(sim.SetRedirect(c.to, c.status));
    ASSERT_TRUE(sim.ClearRequests());
    StartService();
    const json states = StatesOnce([](const json& s) {
      return s.value("connection", "") == "DISCONNECTED" &&
             s.value("last_err", "").find("not followed") != std::string::npos;
    });
    const std::string lastError = states.value("last_err", "");
    // Asked again because StatesOnce also returns when its time runs out. The error must name the
    // refused target but must not reveal the user.
    EXPECT_NE(lastError.find("not followed"), std::string::npos) << states.dump();
    EXPECT_NE(lastError.find(c.to), std::string::npos) << lastError;
    EXPECT_EQ(lastError.find(kSimUser), std::string::npos) << lastError;
    // Nothing was sent where the redirect pointed, nor again over HTTPS.
    for (const SimRequest& r : sim.Requests()) EXPECT_FALSE(r.tls) << r.method << " " << r.path;
  }
}

class ReplacedBridgeTest : public RedirectFixture {
 protected:
  // The paired bridge (the configuration's kSimBridgeId) is gone; the new one says it
  // replaced it and knows the hub's user, as after the vendor's migration.
  ReplacedBridgeTest() : RedirectFixture(Model("BSB003", kSimBridgeId, kNewBridgeId)) {}
};

TEST_F(ReplacedBridgeTest, IsOfferedAndTakenOverWithTheStoredUserWhenTheHubConnects) {
  struct Case {
    const char* name;
    const char* command;
    json login;  // null: cmd.bridge.connect's null value
  };
  const json asked = json{{"bridge_id", "001788fffe5c0d02"}, {"sync_mode", "full"}};
  // Taken before the first start, so both rounds begin with the old bridge's id and the stored
  // user.
  const json paired = config;
  for (const Case& c : {Case{"connect button", "cmd.bridge.connect", nullptr},
                        Case{"login with the new id", "cmd.system.connect", asked}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    // A finished round leaves the new bridge's id in the saved configuration and its key in the
    // pin file. Left in place, they would let the second round start already moved over, with
    // nothing to offer.
    for (const char* file : {"data/bridge.json", "data/bridge_key.json", "data/config.json"}) {
      std::filesystem::remove(service.WorkDir() + "/" + file);
    }
    config = paired;
    ASSERT_TRUE(sim.ClearRequests());
    StartService();
    const json offered = StatesOnce([](const json& s) {
      return s.value("last_err", "").find("001788fffe5c0d02") != std::string::npos;
    });
    EXPECT_EQ(offered.value("connection", ""), "DISCONNECTED") << offered.dump();
    EXPECT_NE(offered.value("last_err", "").find("connect"), std::string::npos)
        << offered.dump();
    // Several discovery attempts meanwhile, each asking the new bridge who it replaced.
    const auto end = std::chrono::steady_clock::now() + 15s;
    // Counts from the ClearRequests before the start, so reads made while waiting for the offer
    // are included.
    auto publicConfigReads = [this] {
      int reads = 0;
      for (const SimRequest& r : sim.Requests()) reads += r.path == "/api/config" ? 1 : 0;
      return reads;
    };
    while (publicConfigReads() < 3 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(publicConfigReads(), 3);
    // Unlike PlainRequestsWithAUser this covers HTTPS as well: until the hub agrees, the user may
    // not reach the new bridge in a path by either scheme.
    for (const SimRequest& r : sim.Requests()) {
      EXPECT_EQ(r.path.find(kSimUser), std::string::npos) << "the user went out before the connect";
    }

    // Drops earlier publications so that the inclusion report found below was sent after the
    // connect.
    hub->Clear();
    const json reply =
        AskAdapter(*hub, c.command, c.login.is_null() ? "null" : "str_map", c.login);
    ASSERT_TRUE(reply.is_object());
    const json& val = reply["val"];
    // The two commands answer under different keys: `op_status` for the connect button, `status`
    // for the login.
    EXPECT_EQ(val.value(c.login.is_null() ? "op_status" : "status", ""), "ok") << reply.dump();
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 15s));
    EXPECT_TRUE(hub->WaitFor(
        [](const auto& got) {
          for (const auto& p : got) {
            if (p.payload.find("evt.thing.inclusion_report") != std::string::npos) return true;
          }
          return false;
        },
        10s));
    ASSERT_TRUE(SensorPollOverHttps());
    const json stored = json::parse(service.ReadFile("data/config.json"), nullptr, false);
    EXPECT_TRUE(hue::SameBridgeId(stored.value("bridge_id", ""), kNewBridgeId)) << stored.dump();
    // The id has changed but the token has not, which shows a take-over with the stored user
    // rather than a new pairing.
    EXPECT_EQ(stored.value("token", ""), kSimUser);
    const json pin = json::parse(service.ReadFile("data/bridge_key.json"), nullptr, false);
    EXPECT_EQ(pin.value("key", ""), sim.CertificateKeySha256());
    EXPECT_TRUE(hue::SameBridgeId(pin.value("bridge_id", ""), kNewBridgeId));
    EXPECT_EQ(PlainRequestsWithAUser(), std::vector<std::string>{});
  }
}

class ReplacedBridgeWithoutTheUserTest : public RedirectFixture {
 protected:
  // Static because it runs while the base class is still to be constructed, when no member of this
  // object may be used.
  static SimBridgeOptions Options() {
    SimBridgeOptions options = Model("BSB002", kSimBridgeId, kNewBridgeId);
    options.user = "";  // the hub's user did not come along
    return options;
  }
  ReplacedBridgeWithoutTheUserTest() : RedirectFixture(Options()) {}
};

TEST_F(ReplacedBridgeWithoutTheUserTest, IsPairedWithTheLinkButtonWhenItRefusesTheUser) {
  StartService();
  const json offered = StatesOnce([](const json& s) {
    return s.value("last_err", "").find("001788fffe5c0d02") != std::string::npos;
  });
  ASSERT_EQ(offered.value("connection", ""), "DISCONNECTED") << offered.dump();

  // Sent before the button is pressed on purpose: the stored user is not known to this bridge, so
  // the command falls back to registering and reports that refusal.
  const json refused = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["val"].value("op_status", ""), "error") << refused.dump();
  EXPECT_NE(refused.dump().find("link button not pressed"), std::string::npos) << refused.dump();

  ASSERT_TRUE(sim.PressLinkButton());
  const json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"].value("op_status", ""), "ok") << reply.dump();
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 15s));
  const json stored = json::parse(service.ReadFile("data/config.json"), nullptr, false);
  EXPECT_TRUE(hue::SameBridgeId(stored.value("bridge_id", ""), kNewBridgeId)) << stored.dump();
  // A different token shows that the second connect stored a newly registered user in place of the
  // refused one.
  EXPECT_NE(stored.value("token", ""), kSimUser);
}

}  // namespace
}  // namespace tarvel::testing
