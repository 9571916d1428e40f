// The built service finds and keeps its bridge without the internet: it starts through the
// remembered address while the cloud discovery is down or rate-limited, pairs through mDNS,
// follows the bridge to another address, and never uses a bridge with another id. The mDNS
// query goes to the simulator's unicast responder on loopback; every pause is shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hue/bridge_config.h"
#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback port where nothing answers: a cloud that cannot be reached.
constexpr const char* kUnreachableCloud = "http://127.0.0.1:1/discovery";
// A loopback destination for the mDNS query that belongs to no simulator here, so a service
// started with it has to find its bridge another way.
constexpr const char* kNoMdns = "127.0.0.1:9";
// Given in upper case; the remembered file, the cloud answers and the expected log text take it
// through hue::LowerBridgeId.
constexpr const char* kOtherBridgeId = "001788FFFE0000B2";

// The defaults give a simulator the id and user the other helpers expect. Tests override them for
// a bridge with a foreign id, or with an empty user when pairing has yet to happen.
SimBridgeOptions withMdns(std::string bridgeId = kSimBridgeId, std::string user = kSimUser) {
  SimBridgeOptions options;
  options.bridgeId = std::move(bridgeId);
  options.user = std::move(user);
  options.mdns = SimBridgeOptions::Mdns::Unicast;
  return options;
}

// The port is the given simulator's own responder, so the choice of bridge here decides which one
// hears the query.
std::string mdnsAt(const SimBridge& bridge) {
  return "127.0.0.1:" + std::to_string(bridge.mdnsPort());
}

// The simulator also plays the cloud, under its /discovery path, so these requests are told apart
// from bridge traffic by path alone. The count covers what the simulator has recorded since its
// record was last emptied.
size_t cloudRequests(SimBridge& bridge) {
  size_t count = 0;
  for (const auto& r : bridge.Requests()) count += r.path == "/discovery" ? 1 : 0;
  return count;
}

// The remembered-bridge file as the service writes it.
std::string rememberedAt(const std::string& bridgeId, const SimBridge& at) {
  // The id is stored in lower case, and address and port are separate fields, unlike host(), which
  // joins them.
  return json{{"bridge_id", hue::LowerBridgeId(bridgeId)},
              {"scheme", "http"},
              {"host", at.address()},
              {"port", at.port()},
              {"last_seen", "2026-01-01T00:00:00Z"}}
      .dump();
}

// Each test picks the routes open to the service: remembered file, cloud URL and mDNS destination.
// Closing all but one proves which route led to the bridge.
class ServiceLocalDiscoveryTest : public ServiceFixture {
 protected:
  ServiceLocalDiscoveryTest() : ServiceFixture("tarvel-local", withMdns()) {}

  void SetUp() override {
    ServiceFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so it is checked here
    // before the simulator is used.
    if (HasFatalFailure()) return;
    // The service starts out bound to this id; the pairing test blanks it again.
    config["bridge_id"] = sim.bridgeId();
  }

  void StartService(const std::string& cloudUrl, const std::string& mdnsDestination) {
    // The two places to search come from the caller. The short waits keep a failed round brief:
    // 300 ms for mDNS answers, at most 1000 ms for a request and 200 ms before the next try.
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", cloudUrl},
                      {"TARVEL_MDNS_DESTINATION", mdnsDestination},
                      {"TARVEL_MDNS_WAIT_MS", "300"},
                      {"TARVEL_HUE_TIMEOUT_MS", "1000"},
                      {"TARVEL_BRIDGE_RETRY_MS", "200"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"}});
  }

  // A level command for light 3 reaches `bridge`.
  bool LightCommandArrives(SimBridge& bridge) {
    // Emptied first, or a PUT from an earlier command would satisfy the wait below.
    if (!bridge.ClearRequests()) return false;
    const std::string uid = NewUid("level");
    if (!hub->Publish(kLight3Cmd,
                      Command("cmd.lvl.set", "out_lvl_switch", "int", 40, uid).dump())) {
      return false;
    }
    return bridge.WaitForRequest([](const SimRequest& r) {
      return r.method == "PUT" && r.path == "/api/" + std::string(kSimUser) + "/lights/3/state";
    });
  }

  json Remembered() const {
    return json::parse(service.ReadFile("data/bridge.json"), nullptr, false);
  }

  // Waits until data/bridge.json names `bridge`'s port.
  bool RemembersPortOf(const SimBridge& bridge, std::chrono::milliseconds deadline = 5s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (Remembered().value("port", 0) != bridge.port()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(ServiceLocalDiscoveryTest, StartsThroughTheRememberedAddressWhileTheCloudFails) {
  struct Case {
    const char* name;
    const char* cloudMode;  // "" for a cloud that cannot be reached at all
    const char* retryAfter;
  };
  for (const Case c : {Case{"unreachable", "", ""}, Case{"429 with Retry-After", "429", "600"},
                       Case{"429 without Retry-After", "429", ""}, Case{"503", "503", ""},
                       Case{"hangs", "hang", ""}}) {
    SCOPED_TRACE(c.name);
    // The old service goes before the reset, so its polling cannot add requests to the fresh
    // record that is counted below.
    service.Kill();
    ASSERT_TRUE(sim.Reset());
    std::string cloud = kUnreachableCloud;
    if (*c.cloudMode != '\0') {
      ASSERT_TRUE(sim.SetCloudDiscovery(c.cloudMode, c.retryAfter));
      cloud = sim.discoveryUrl();
    }
    // Nobody answers mDNS either: only the remembered address leads to the bridge.
    service.WriteFile("data/bridge.json", rememberedAt(sim.bridgeId(), sim));
    StartService(cloud, kNoMdns);
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
    EXPECT_TRUE(SwitchPressIsReported(sim, 1002));
    // Checked before the discover commands below, which do ask the cloud.
    EXPECT_EQ(cloudRequests(sim), 0u) << "the remembered bridge answered; no cloud needed";

    // The settings page's discover is answered within the request time-out, even while the
    // cloud hangs; during a back-off window the cloud is asked once.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(AskAdapter(*hub, "cmd.bridge.discover", "null", nullptr, 5s).is_object());
    }
    // The count was 0 above, the first discover makes it 1 and draws the 429, and the second must
    // add nothing. This holds without Retry-After too, so the service needs a back-off of its own.
    if (std::string(c.cloudMode) == "429") {
      EXPECT_EQ(cloudRequests(sim), 1u);
    }
    ASSERT_TRUE(sim.SetCloudDiscovery("normal"));
  }
}

TEST_F(ServiceLocalDiscoveryTest, PairsThroughMdnsWithTheCloudUnreachable) {
  // A second simulator without a user, so the token must come from pairing. The fixture's own
  // bridge takes no part, as the mDNS query goes to this one.
  SimBridge bridge{withMdns(kSimBridgeId, /*user=*/"")};
  ASSERT_TRUE(bridge.ok());
  config["token"] = "";
  config["bridge_id"] = "";
  StartService(kUnreachableCloud, mdnsAt(bridge));
  const json states = WaitForStateReport(*hub);
  ASSERT_TRUE(states.is_object());
  EXPECT_EQ(states["val"]["app"], "NOT_CONFIGURED");

  json reply = AskAdapter(*hub, "cmd.bridge.discover", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  // The answer to discover names cmd.bridge.connect as its operation, not the command that was
  // sent.
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.connect", "ok", "", ""));
  EXPECT_TRUE(service.WaitForStderr("cloud discovery failed")) << "logged at warn";

  // Without the link button the bridge must refuse; the same command succeeds once it is pressed.
  reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"]["op_status"], "error");

  ASSERT_TRUE(bridge.PressLinkButton());
  reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.connect", "ok", "", ""));
  EXPECT_TRUE(hue::SameBridgeId(service.LiveConfig().value("bridge_id", ""), bridge.bridgeId()));
  EXPECT_FALSE(service.LiveConfig().value("token", "").empty());
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  EXPECT_TRUE(SwitchPressIsReported(bridge, 3002));
  EXPECT_TRUE(RemembersPortOf(bridge));
  // The token belongs in the configuration, never in the remembered file.
  EXPECT_EQ(service.ReadFile("data/bridge.json").find(service.LiveConfig().value("token", "-")),
            std::string::npos);
}

TEST_F(ServiceLocalDiscoveryTest, AnUnusableRememberedFileIsIgnoredAndRewritten) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  };
  // The foreign entry holds this simulator's real address and port, so the id alone makes it
  // unusable.
  const Case cases[] = {
      {"missing", ""},
      {"corrupt", "{\"bridge_id\": 17, trailing"},
      {"foreign", rememberedAt(kOtherBridgeId, sim)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.Kill();
    // The file outlives the killed service, and the case with empty content writes none, so it is
    // removed first. The result is ignored because there may be no file yet.
    std::remove((service.WorkDir() + "/data/bridge.json").c_str());
    if (!c.content.empty()) service.WriteFile("data/bridge.json", c.content);
    StartService(kUnreachableCloud, mdnsAt(sim));
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
    ASSERT_TRUE(RemembersPortOf(sim));
    EXPECT_TRUE(hue::SameBridgeId(Remembered().value("bridge_id", ""), sim.bridgeId()));
  }
}

TEST_F(ServiceLocalDiscoveryTest, FollowsTheBridgeToAnotherAddress) {
  struct Case {
    const char* name;
    const char* address;
  };
  for (const Case c : {Case{"another port", "127.0.0.1"}, Case{"another address", "127.0.0.2"}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    ASSERT_TRUE(sim.MoveTo("127.0.0.1"));
    StartService(kUnreachableCloud, mdnsAt(sim));
    ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
    ASSERT_TRUE(SwitchPressIsReported(sim, 1002));
    ASSERT_TRUE(service.WaitForStderr("Bridge discovered on address"));
    // Compared after the move: a new address may change bridge.json but must leave config.json as
    // it was.
    const std::string configBefore = service.ReadFile("data/config.json");

    const std::string old = sim.host();
    ASSERT_TRUE(sim.MoveTo(c.address));
    ASSERT_NE(sim.host(), old);
    // Polling finds the old address gone and the service looks for the bridge again.
    ASSERT_TRUE(service.WaitForStderr("bridge " + hue::LowerBridgeId(sim.bridgeId()) +
                                          " moved from " + old + " to " + sim.host(),
                                      10s));
    EXPECT_TRUE(LightCommandArrives(sim));
    EXPECT_TRUE(SwitchPressIsReported(sim, 2002));
    EXPECT_EQ(Remembered().value("host", ""), sim.address());
    EXPECT_EQ(Remembered().value("port", 0), sim.port());
    EXPECT_EQ(service.ReadFile("data/config.json"), configBefore);
  }
}

TEST_F(ServiceLocalDiscoveryTest, NeverUsesABridgeWithAnotherId) {
  SimBridge other{withMdns(kOtherBridgeId)};  // knows our user too: it would answer commands
  ASSERT_TRUE(other.ok());
  // Reading /api/config is how the service learns a bridge's id, so it is allowed; any other path
  // means the bridge was used. An empty record passes too, so the log check at the end of each
  // case shows that the id was really read.
  auto onlyAskedWhoItIs = [&other] {
    for (const auto& r : other.Requests()) {
      if (r.path != "/api/config") return false;
    }
    return true;
  };
  struct Case {
    const char* name;
    json cloudAnswer;
    bool connects;
  };
  const json ours = {{"id", hue::LowerBridgeId(sim.bridgeId())}, {"internalipaddress", sim.host()}};
  const json theirs = {{"id", hue::LowerBridgeId(kOtherBridgeId)},
                       {"internalipaddress", other.host()}};
  // The cloud vouches for our id at the wrong address, so the service has to ask the bridge itself
  // instead of believing the list.
  const json oursAtTheirs = {{"id", hue::LowerBridgeId(sim.bridgeId())},
                             {"internalipaddress", other.host()}};
  for (const Case& c : {Case{"both listed, other first", json::array({theirs, ours}), true},
                        Case{"our id at the other's address", json::array({oursAtTheirs}),
                             false}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    ASSERT_TRUE(other.ClearRequests());
    ASSERT_TRUE(sim.SetDiscovery(c.cloudAnswer));
    // The remembered address went to the other bridge; mDNS hears only the other bridge.
    service.WriteFile("data/bridge.json", rememberedAt(sim.bridgeId(), other));
    StartService(sim.discoveryUrl(), mdnsAt(other));
    if (c.connects) {
      ASSERT_TRUE(WaitForBridgeConnected(*hub, 10s));
      EXPECT_TRUE(LightCommandArrives(sim));
      EXPECT_TRUE(RemembersPortOf(sim));
    } else {
      // The log line shows that a whole search has failed; the further 2 s leave room for several
      // retries, none of which may connect.
      ASSERT_TRUE(service.WaitForStderr("Can't discover the bridge. retrying..."));
      EXPECT_FALSE(WaitForBridgeConnected(*hub, 2s));
    }
    EXPECT_TRUE(service.WaitForStderr("is " + hue::LowerBridgeId(kOtherBridgeId) + ", not"));
    EXPECT_TRUE(onlyAskedWhoItIs()) << "a bridge with another id was used";
  }
}

}  // namespace
}  // namespace tarvel::testing
