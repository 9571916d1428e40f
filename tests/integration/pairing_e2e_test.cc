// A whole pairing as the hub's settings page makes it, against the built service as a
// process, a private mosquitto and the simulated bridge with no user of ours on it: discover,
// connect before and after the link button, connect again, forget the bridge. The token the
// bridge issues must end up in data/config.json and nowhere else.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hue/bridge_config.h"
#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDeviceEvtPrefix = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:";
constexpr const char* kBrokerPassword = "e2e-broker-pass";

const json* findById(const json& list, const char* id) {
  for (const auto& entry : list) {
    if (entry.value("id", "") == id) return &entry;
  }
  return nullptr;
}

// The bridge knows no user of ours until the pairing registers one.
SimBridgeOptions noUserOfOurs() {
  SimBridgeOptions options;
  options.user = "";
  return options;
}

class PairingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(hub.Connect(broker.Uri(), "#"));
    defaults = {{"instance_address", "1"},
                {"mqtt_server_uri", broker.Uri()},
                {"mqtt_server_username", ""},
                {"mqtt_server_password", kBrokerPassword},
                {"mqtt_client_id_prefix", "tarvel-pairing-e2e"},
                {"token", ""},
                {"bridge_id", ""},
                {"state_pooling_interval", 1},
                {"dimmer_range_mode", "255"},
                {"log_file", ""},
                {"log_level", "trace"},
                {"log_format", "text"}};
    service.WriteConfig(defaults);
    ASSERT_TRUE(service.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
    ASSERT_TRUE(service.Start({"-c", service.WorkDir()},
                              {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()}}));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "service log:\n" << service.Stderr() << std::endl;
    service.Kill();
  }

  json Ask(const std::string& type, const std::string& valueType, const json& val,
           std::chrono::milliseconds deadline = 20s) {
    return AskAdapter(hub, type, valueType, val, deadline);
  }

  json WaitForStates() { return WaitForStateReport(hub)["val"]; }

  json States() { return Ask("cmd.state.get_full_report", "null", nullptr)["val"]; }

  static std::vector<std::string> Included(const std::vector<ReceivedPublication>& got) {
    std::vector<std::string> things;
    for (const auto& p : got) {
      if (p.topic != kAdapterEvt) continue;
      auto body = json::parse(p.payload, nullptr, false);
      if (body.is_object() && body.value("type", "") == "evt.thing.inclusion_report") {
        things.push_back(body["val"].value("address", ""));
      }
    }
    return things;
  }

  MosquittoBroker broker;
  SimBridge sim{noUserOfOurs()};
  MqttTestClient hub;
  ServiceProcess service{TARVEL_BINARY_PATH};
  json defaults;
};

TEST_F(PairingE2eTest, HubPairsAndForgetsTheBridgeWithoutTheTokenLeaking) {
  json states = WaitForStates();
  ASSERT_TRUE(states.is_object()) << "the service never answered";
  EXPECT_EQ(states["app"], "NOT_CONFIGURED");

  // Discover: the bridge is remembered for the connect button.
  json reply = Ask("cmd.bridge.discover", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.connect", "ok", "", ""));

  // Connect before the link button was pressed: the bridge's refusal, also as last_err.
  reply = Ask("cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  const std::string refusal = reply["val"]["error_text"];
  EXPECT_NE(refusal.find("link button not pressed"), std::string::npos) << refusal;
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.connect", "error", "", refusal));
  states = States();
  EXPECT_EQ(states["last_err"], refusal);
  EXPECT_EQ(states["connection"], "DISCONNECTED");
  EXPECT_EQ(service.LiveConfig()["token"], "");

  // Press and connect: paired, stored, every light, sensor, room and zone described.
  const size_t usersBefore = sim.Users().size();
  ASSERT_TRUE(sim.PressLinkButton());
  reply = Ask("cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.connect", "ok", "", ""));
  const std::string token = service.LiveConfig().value("token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(sim.Users().size(), usersBefore + 1);
  // Stored as discovered: the discovery reports ids in lower case.
  EXPECT_EQ(service.LiveConfig()["bridge_id"], hue::LowerBridgeId(sim.bridgeId()));
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return Included(got).size() >= 12; }));
  auto things = Included(hub.Received());
  std::sort(things.begin(), things.end());
  // The bridge's Daylight sensor (s1) and an app's CLIP sensor (s6) are no devices.
  EXPECT_EQ(things, (std::vector<std::string>{"g1", "g2", "g3", "l1", "l2", "l3", "l4", "l5",
                                              "s2", "s3", "s4", "s5"}));

  // The main loop connects with the new token and the state reports start.
  ASSERT_TRUE(sim.SetLightState(2, {{"on", true}, {"bri", 77}}));
  ASSERT_TRUE(hub.WaitFor(
      [](const auto& got) {
        for (const auto& p : got) {
          if (p.topic.starts_with(kDeviceEvtPrefix)) return true;
        }
        return false;
      },
      20s));
  states = States();
  EXPECT_EQ(states["app"], "RUNNING");
  EXPECT_EQ(states["connection"], "CONNECTED");

  // The settings page while connected.
  reply = Ask("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(reply.is_object());
  {
    const json& manifest = reply["val"];
    EXPECT_EQ((*findById(manifest["ui_buttons"], "connect"))["hidden"], true);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "disconnect"))["hidden"], false);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "sync"))["hidden"], false);
    EXPECT_EQ(manifest["app_state"]["connection"], "CONNECTED");
    EXPECT_EQ(manifest["config_state"]["token"], "");
    EXPECT_EQ(manifest["config_state"]["mqtt_server_password"], "");
    EXPECT_EQ(manifest["config_state"]["bridge_id"], hue::LowerBridgeId(sim.bridgeId()));
  }

  // Connect once more: already connected.
  reply = Ask("cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"],
            ActionReport("cmd.bridge.connect", "ok", "E1", "Bridge already connected"));
  EXPECT_EQ(sim.Users().size(), usersBefore + 1);

  // Forget the bridge.
  reply = Ask("cmd.bridge.disconnect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"], ActionReport("cmd.bridge.disconnect", "ok", "", ""));
  states = States();
  EXPECT_EQ(states["app"], "NOT_CONFIGURED");
  EXPECT_EQ(states["connection"], "DISCONNECTED");
  EXPECT_EQ(service.LiveConfig()["token"], "");

  reply = Ask("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(reply.is_object());
  {
    const json& manifest = reply["val"];
    EXPECT_EQ((*findById(manifest["ui_buttons"], "connect"))["hidden"], false);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "disconnect"))["hidden"], true);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "sync"))["hidden"], true);
    EXPECT_EQ(manifest["app_state"]["config"], "NOT_CONFIGURED");
  }

  // The next save writes what memory holds: the forgotten token must not come back.
  reply = Ask("cmd.config.extended_set", "object", {{"host", "after-reset"}});
  ASSERT_TRUE(reply.is_object());
  ASSERT_TRUE(service.WaitForLiveConfig(
      [](const json& c) { return c.value("host", "") == "after-reset"; }));
  EXPECT_EQ(service.LiveConfig()["token"], "");
  EXPECT_EQ(service.LiveConfig()["bridge_id"], "");
  EXPECT_EQ(service.ReadFile("data/config.json").find(token), std::string::npos);

  // Nothing the service published or logged (at trace) carries the token or the broker
  // password.
  for (const auto& p : hub.Received()) {
    EXPECT_EQ(p.payload.find(token), std::string::npos) << p.topic << " " << p.payload;
    EXPECT_EQ(p.payload.find(kBrokerPassword), std::string::npos) << p.topic;
  }
  const std::string log = service.Stderr() + service.Stdout();
  EXPECT_NE(log.find("User added"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "token in the log";
  EXPECT_EQ(log.find(kBrokerPassword), std::string::npos) << "broker password in the log";
}

}  // namespace
}  // namespace tarvel::testing
