// Bridge discovery and pairing, driven through "cmd.system.get_connect_params" and
// "cmd.system.connect" against the simulated bridge.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/pairing_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The lights, sensors, rooms and the zone of the simulator's fixture, sorted.
// Not the bridge's helpers: its Daylight sensor (s1) and an app's CLIP sensor (s6).
const std::vector<std::string> kAllThings = {"g1", "g2", "g3", "l1", "l2", "l3",
                                             "l4", "l5", "s2", "s3", "s4", "s5"};

// Sends connect requests with a login map (bridge id, sync mode and optional extras) and follows
// one pairing through discovery, user registration and the sync that announces things to the hub.
// Results are read from the reply, the configuration and its file, the bridge slot and the
// lifecycle. A failure up to and including registration must leave the earlier pairing untouched,
// while a failed sync afterwards keeps the new one. Tests arrange the simulator before connecting.
// Announced things are compared as sorted copies, so their order of arrival doesn't matter.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

class PairingTest : public CommandFixture {
 protected:
  json connect(const json& login) {
    auto reply = Command("cmd.system.connect", "str_map", login);
    EXPECT_TRUE(reply.has_value());
    // With no reply the caller gets an empty object, so its checks of "status" fail in the normal
    // way and the remaining checks still run.
    if (!reply) return json::object();
    EXPECT_EQ((*reply)["type"], "evt.system.connect_report");
    EXPECT_EQ((*reply)["serv"], "hue");
    EXPECT_EQ((*reply)["val_t"], "str_map");
    return (*reply)["val"];
  }

  // Counts attempts to create a user, with or without the trailing slash. Refused attempts count
  // too, because requests are counted and not their outcome.
  size_t registrations() {
    size_t count = 0;
    for (const auto& request : sim.Requests()) {
      if (request.method == "POST" && (request.path == "/api" || request.path == "/api/")) ++count;
    }
    return count;
  }

  // No log line and no publication may quote the token.
  void expectTokenNowhere(const std::string& token) {
    // An empty token would be "found" at position 0 of every string, so each line would be
    // reported as a leak.
    ASSERT_FALSE(token.empty());
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    for (const auto& publication : hub.Received()) {
      EXPECT_EQ(publication.payload.find(token), std::string::npos) << publication.payload;
    }
  }
};

// One discovery answer with the three proposed values that depend on it; the other fields of the
// proposal are the same in every case.
struct ParamsCase {
  const char* name;
  json discovery;  // the discovery answer; "sim" entries are filled in below
  const char* host;
  const char* discovered;
  const char* bridgeId;
};

// A single bridge is proposed outright. With two, the host and discovered lists start with a comma
// (",H,K" and ",a,b") and the bridge id stays empty, as it does when none is found.
TEST_F(PairingTest, ConnectParamsDescribeWhatTheDiscoveryFound) {
  // Ids as discovered: in lower case, as the cloud writes them.
  const ParamsCase cases[] = {
      {"one bridge", json::array({{{"id", "A1"}, {"internalipaddress", "10.0.0.7"}}}), "10.0.0.7",
       "a1", "a1"},
      {"no bridge", json::array(), "", "", ""},
      {"two bridges",
       json::array(
           {{{"id", "A"}, {"internalipaddress", "H"}}, {{"id", "B"}, {"internalipaddress", "K"}}}),
       ",H,K", ",a,b", ""},
  };
  // Set beforehand because the proposal repeats the configured mode.
  configs->ApplyDimmerRangeMode("100");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.SetDiscovery(c.discovery));
    auto reply = Command("cmd.system.get_connect_params", "null", nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["type"], "evt.system.connect_params_report");
    EXPECT_EQ((*reply)["val_t"], "str_map");
    // The whole map is compared, so a missing or additional key fails too. The extra parentheses
    // keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((*reply)["val"], (json{{"username", "velmoranth"},
                                     {"sync_mode", "lights"},
                                     {"instructions", "press hue link button first"},
                                     {"host", c.host},
                                     {"bridge_id", c.bridgeId},
                                     {"discovered", c.discovered},
                                     {"dimmer_range_mode", "100"}}));
  }
  // Proposing parameters stores nothing.
  EXPECT_EQ(configs->Host(), "");
  // Unlike "cmd.bridge.discover", which does keep its findings in memory.
  EXPECT_EQ(configs->DiscoveredBridges(), "");
}

// The hub still gets its reply when the lookup fails, but with a null value in place of the map.
TEST_F(PairingTest, FailedDiscoveryGivesConnectParamsWithoutValue) {
  ASSERT_TRUE(sim.SetFailureStatus(503));
  auto reply = Command("cmd.system.get_connect_params", "null", nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)["val"].is_null());
}

TEST_F(PairingTest, LinkButtonNotPressedStoresNothingAndKeepsTheWorkingBridge) {
  const hue::HueBridge working = sim.Handle();
  // Only the slot gets the working bridge; the configuration stays empty, so anything stored by
  // the refused attempt would show.
  slot.Store(working);
  const std::string fileBefore = ConfigFileText();
  auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "full"}});
  EXPECT_EQ(result["status"], "error");
  const std::string error = result["error"];
  EXPECT_NE(error.find("link button not pressed"), std::string::npos) << error;
  EXPECT_EQ(configs->Token(), "");
  EXPECT_EQ(configs->BridgeId(), "");
  EXPECT_EQ(ConfigFileText(), fileBefore);
  EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");
  // The same text goes to the reply, the last error and the log.
  EXPECT_EQ(lifecycle->LastError(), error);
  EXPECT_TRUE(logs.Contains("Can't create user bridge " + error));
  // Registered against a handle of its own: the slot still holds the working user.
  EXPECT_EQ(*slot.Load(), working);
  EXPECT_TRUE(IncludedThings().empty());
}

// Both modes must announce the same twelve things: three groups, five lights and four sensors.
// "lights" therefore doesn't limit the sync to lights.
TEST_F(PairingTest, PairingStoresTheTokenAndReportsEveryLightSensorRoomAndZone) {
  for (const char* syncMode : {"full", "lights"}) {
    SCOPED_TRACE(syncMode);
    // Reports left from the first mode would otherwise satisfy the wait for twelve in the second.
    hub.Clear();
    // Pair again rather than skip.
    lifecycle->SetConnectionState(model::ConnectionStatus::kDisconnected);
    ASSERT_TRUE(sim.PressLinkButton());
    auto result = connect({{"bridge_id", sim.bridgeId()},
                           {"sync_mode", syncMode},
                           {"host", "living-room"},
                           {"username", "tarvel#hub"}});
    EXPECT_EQ(result, (json{{"status", "ok"}, {"error", ""}}));

    const std::string token = configs->Token();
    auto users = sim.Users();
    // The stored token must be a user the simulator knows, not just some non-empty text.
    EXPECT_NE(std::find(users.begin(), users.end(), token), users.end()) << "token not issued";
    json file = ConfigFile();
    EXPECT_EQ(file["token"], token);
    EXPECT_EQ(file["bridge_id"], sim.bridgeId());
    // The slot has to carry the new user as well, since that is the handle other code loads to
    // reach the bridge.
    EXPECT_EQ(*slot.Load(), (hue::HueBridge{sim.host(), token, sim.bridgeId()}));
    EXPECT_EQ(lifecycle->ConnectionState(), "CONNECTED");
    EXPECT_EQ(lifecycle->AppState(), "RUNNING");
    // Waits for at least twelve; the exact comparison that follows would then show a duplicate or
    // an unexpected thing that has arrived by that time.
    EXPECT_TRUE(hub.WaitFor([](const auto& got) { return IncludedThingsIn(got).size() >= 12; }));
    EXPECT_EQ(sorted(IncludedThings()), kAllThings);
    EXPECT_TRUE(logs.Contains("User added"));
    EXPECT_TRUE(logs.Contains(" --- Hue bridge connected successfully -----"));
    EXPECT_TRUE(logs.Contains("living-room"));  // the host argument, at debug level
    expectTokenNowhere(token);
  }
  // The device type the hub named is the one the bridge registered.
  bool named = false;
  // The record is searched for one registration with the requested name; the other requests are
  // passed over.
  for (const auto& request : sim.Requests()) {
    if (request.method == "POST" && request.path == "/api") {
      named = named ||
              json::parse(request.body, nullptr, false).value("devicetype", "") == "tarvel#hub";
    }
  }
  EXPECT_TRUE(named);
}

// Each case fails before a user is registered, so the old token, id and slot must survive and no
// registration may be sent.
TEST_F(PairingTest, UnknownOrUndiscoverableBridgeChangesNothing) {
  struct Case {
    const char* name;
    // A callable, because the arrangement must run after the simulator has been reset for its
    // case, not when the table is built.
    std::function<bool()> arrange;
  };
  const Case cases[] = {
      {"unknown id", [&] { return sim.SetDiscovery(json::array({SimDiscoveryEntry("OTHER")})); }},
      {"discovery fails", [&] { return sim.SetFailureStatus(500); }},
      {"another bridge answers at that address",
       [&] {
         // Discovery still gives the right id here, but the bridge at that address names another
         // one, so the mismatch shows only when the address itself is asked.
         return sim.SetCannedAnswer("GET", "/api/config",
                                    R"({"name":"Other","bridgeid":"001788FFFE000009"})");
       }},
  };
  const hue::HueBridge before{"10.1.1.1", "old-user", "OLD"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case arranged; otherwise a failure could come from the wrong
    // cause.
    ASSERT_TRUE(sim.Reset());
    ASSERT_TRUE(sim.ClearCannedAnswers());
    // With the button pressed, a refused registration can't be the reason for the error.
    ASSERT_TRUE(sim.PressLinkButton());
    ASSERT_TRUE(c.arrange());
    slot.Store(before);
    configs->Update([&](auto& r) { r.Token = "old-token"; });
    configs->Update([&](auto& r) { r.BridgeId = "OLD"; });
    auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "full"}});
    EXPECT_EQ(result, (json{{"status", "error"}, {"error", "hue bridge can't be discovered"}}));
    EXPECT_EQ(configs->Token(), "old-token");
    EXPECT_EQ(configs->BridgeId(), "OLD");
    EXPECT_EQ(*slot.Load(), before);
    EXPECT_EQ(registrations(), 0u);
    EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");
    EXPECT_EQ(lifecycle->LastError(), "hue bridge can't be discovered");
  }
}

TEST_F(PairingTest, TheFirstDiscoveredBridgeWithTheIdIsPaired) {
  // The second entry has the same id but nobody listens there. Ids match ignoring case, and
  // the stored id keeps the form the hub gave.
  const std::string id = sim.bridgeId();
  // If the last match won, the pairing would go to port 9 and fail. The third entry has a
  // different id and must be ignored.
  ASSERT_TRUE(sim.SetDiscovery(json::array({SimDiscoveryEntry(id),
                                            {{"id", id}, {"internalipaddress", "127.0.0.1:9"}},
                                            {{"id", "B"}, {"internalipaddress", "127.0.0.1:9"}}})));
  ASSERT_TRUE(sim.PressLinkButton());
  auto result = connect({{"bridge_id", id}, {"sync_mode", "none"}});
  // With sync mode "none" the status is empty rather than "ok", even though the pairing succeeded.
  EXPECT_EQ(result["status"], "");
  EXPECT_EQ(slot.Load()->host, sim.host());
  EXPECT_EQ(configs->BridgeId(), id);
}

TEST_F(PairingTest, WithoutSyncThePairingIsStoredButNotReported) {
  ASSERT_TRUE(sim.PressLinkButton());
  auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "none"}});
  // An empty status and an empty error together mean that the pairing is stored and no sync was
  // run.
  EXPECT_EQ(result, (json{{"status", ""}, {"error", ""}}));
  EXPECT_FALSE(configs->Token().empty());
  EXPECT_EQ(ConfigFile()["token"], configs->Token());
  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
  EXPECT_EQ(lifecycle->LastError(), "");
  // Nothing is described to the hub; the session tests the new bridge by itself and connects.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The connected state may come after the reply, so it is polled every 5 ms for up to 10 s. The
  // loop also ends on a time-out; the check after it decides.
  while (lifecycle->ConnectionState() != "CONNECTED" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lifecycle->ConnectionState(), "CONNECTED");
  EXPECT_TRUE(IncludedThings().empty());
  // The session's own test of the bridge must use the user just created and not register another.
  EXPECT_EQ(registrations(), 1u);
}

// The registration is answered with the simulator's pre-authorised user, so the lists that
// follow can be made to fail on their exact paths.
class PairingListFailureTest : public PairingTest {
 protected:
  // The base set-up must come first, as the canned answer needs a running simulator. A test that
  // overrides the answer for "/api" would lose the known user name that path() relies on.
  void SetUp() override {
    PairingTest::SetUp();
    ASSERT_TRUE(sim.SetCannedAnswer(
        "POST", "/api", json::array({{{"success", {{"username", sim.user()}}}}}).dump()));
  }
  std::string path(const char* resource) { return "/api/" + sim.user() + resource; }
};

// The light list fails, so only the four sensors are announced, with no rooms or zone either. One
// list that works is enough for "ok" and for the connected state.
TEST_F(PairingListFailureTest, SensorsAloneAreEnoughForASuccessfulPairing) {
  ASSERT_TRUE(sim.SetCannedAnswer("GET", path("/lights"), "bridge busy", 500));
  auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "full"}});
  EXPECT_EQ(result, (json{{"status", "ok"}, {"error", ""}}));
  EXPECT_TRUE(hub.WaitFor([](const auto& got) { return IncludedThingsIn(got).size() >= 4; }));
  EXPECT_EQ(sorted(IncludedThings()), (std::vector<std::string>{"s2", "s3", "s4", "s5"}));
  EXPECT_EQ(lifecycle->ConnectionState(), "CONNECTED");
}

TEST_F(PairingListFailureTest, ThreeFailedSyncAttemptsKeepThePairingAndReportTheSensorError) {
  // Both lists have to fail, since working sensors alone would make the pairing succeed. The two
  // texts differ, so the reply shows which error is passed on: that of the sensors.
  ASSERT_TRUE(sim.SetCannedAnswer("GET", path("/lights"), "lights down", 500));
  ASSERT_TRUE(sim.SetCannedAnswer(
      "GET", path("/sensors"),
      json::array(
          {{{"error", {{"type", 901}, {"address", "/sensors"}, {"description", "sensors down"}}}}})
          .dump()));
  auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "lights"}});
  EXPECT_EQ(result["status"], "error");
  const std::string error = result["error"];
  EXPECT_NE(error.find("sensors down"), std::string::npos) << error;
  // Counts the log line with its full error text: exactly three attempts, each ending in the same
  // error.
  EXPECT_EQ(logs.Count(" --- connection attempt failed . err :" + error), 3u);
  // The token is kept although the sync failed, so the application is running and configured while
  // the connection is down.
  EXPECT_EQ(configs->Token(), sim.user());
  EXPECT_EQ(ConfigFile()["token"], sim.user());
  EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(lifecycle->LastError(), error);
  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
}

// Neither request yields a usable bridge id, so both end in the same error as an unknown bridge.
// Only the log line tells them apart.
TEST_F(PairingTest, MalformedConnectRequestsStillTryWithEmptyValues) {
  struct Case {
    const char* name;
    const char* valueType;
    json val;
    const char* logLine;
  };
  const Case cases[] = {
      {"no bridge id", "str_map", {{"sync_mode", "full"}}, "Incorrect bridge id"},
      {"not a map", "string", "connect please", "Incorrect login message "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the request record are emptied for each case, so that the second can't pass on
    // what the first left behind.
    logs.Clear();
    ASSERT_TRUE(sim.ClearRequests());
    auto reply = Command("cmd.system.connect", c.valueType, c.val);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["val"],
              (json{{"status", "error"}, {"error", "hue bridge can't be discovered"}}));
    EXPECT_TRUE(logs.Contains(c.logLine));
    // The attempt was made: the bridges were looked up.
    EXPECT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path == "/discovery"; }));
  }
}

TEST_F(PairingTest, ConnectRequestSetsTheDimmerRangeBeforePairing) {
  ASSERT_TRUE(sim.PressLinkButton());
  auto result =
      connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "full"}, {"dimmer_range_mode", "100"}});
  EXPECT_EQ(result["status"], "ok");
  // The new maximum must reach the state monitor, the network service and the configuration; if
  // one were missed, levels would be scaled or announced differently.
  EXPECT_EQ(stateMonitor->DimmerMaxValue(), 100);
  EXPECT_EQ(router->NetService().DimmerMaxVal(), 100);
  EXPECT_EQ(configs->DimmerRangeMode(), "100");
  // The inclusion reports of the pairing already announce the new maximum.
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return IncludedThingsIn(got).size() >= 11; }));
  for (const auto& publication : hub.ReceivedOn(kAdapterEventTopic)) {
    auto body = json::parse(publication.payload);
    // Other adapter events share this topic and are passed over.
    if (body.value("type", "") != "evt.thing.inclusion_report") continue;
    for (const auto& service : body["val"]["services"]) {
      if (service["name"] == "out_lvl_switch") {
        EXPECT_EQ(service["props"]["max_lvl"], 100);
      }
    }
  }
}

TEST_F(PairingTest, ConnectWhileConnectedIsSkipped) {
  ASSERT_FALSE(Pair().empty());
  ASSERT_EQ(lifecycle->ConnectionState(), "CONNECTED");
  // Pairing has already registered a user, so the count is compared with this value and not with
  // zero.
  const size_t before = registrations();
  auto result = connect({{"bridge_id", sim.bridgeId()}, {"sync_mode", "full"}});
  // A skipped request counts as a success: the status is "ok" and the error field only carries the
  // explanation.
  EXPECT_EQ(result, (json{{"status", "ok"}, {"error", "already connected"}}));
  EXPECT_TRUE(logs.Contains("Already connected. Connection request skipped"));
  EXPECT_EQ(registrations(), before);
}

}  // namespace
}  // namespace tarvel::testing
