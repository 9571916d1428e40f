// The router's unit-test fixture: a router wired as the service wires it, with a bridge
// client over a fake HTTP transport (canned answers, a request log) and its publications
// captured through the router's publish hook. No broker and no simulated bridge: commands go
// straight into routeTeskMessage, so every effect of a handler has happened when Send
// returns (the inclusion monitor excepted: it runs on a task of its own).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/commands/from_tesk.h"
#include "src/bridge/state_monitor.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tarvel::router::testing {

inline constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";
inline constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";
inline constexpr const char* kBridgeUser = "router-test-user";
// The broker of the test's defaults (tests/support UnpairedDefaults); nothing listens there.
inline constexpr const char* kBrokerUri = "tcp://127.0.0.1:1";
inline constexpr const char* kBrokerPassword = tarvel::testing::kUnpairedBrokerPassword;

inline std::string DeviceCmd(const std::string& service, const std::string& address) {
  return "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:" + service + "/ad:" + address;
}
inline std::string DeviceEvt(const std::string& service, const std::string& address) {
  return "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:" + service + "/ad:" + address;
}

// A command body as the hub writes it.
nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val,
                       const std::string& uid = "req-1");

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Routes `body` as if the hub had published it on `topic`.
  void Send(const std::string& topic, const nlohmann::json& body);
  void SendRaw(const std::string& topic, std::string_view payload);
  // Routes an adapter command ("serv" "hue", `val` as it stands) and returns the reply
  // published for it (the publication whose corid is the request's uid), if any.
  std::optional<nlohmann::json> Reply(const std::string& type, const std::string& valueType,
                                      const nlohmann::json& val);
  // Routes an adapter command that has no reply.
  void SendAdapter(const std::string& type, const std::string& valueType,
                   const nlohmann::json& val);
  // What the router published, as (topic, parsed JSON text), in order.
  std::vector<std::pair<std::string, nlohmann::json>> Published() const;
  std::vector<nlohmann::json> PublishedOn(const std::string& topic) const;
  void ClearPublished();

  // The bridge path "/api/<user>" followed by `rest`.
  static std::string BridgePath(const std::string& rest);
  // Makes the fake bridge hold these lights and sensors (objects keyed by decimal id, as the
  // bridge lists them): the list answers and each record's own answer.
  void LoadBridge(const nlohmann::json& lights, const nlohmann::json& sensors);
  // Makes the fake bridge hold these groups and scenes (objects keyed by id, as listed).
  void LoadGroups(const nlohmann::json& groups, const nlohmann::json& scenes);
  // The bodies of the light state changes the bridge received for `light`, in order.
  std::vector<nlohmann::json> StateBodies(int light) const;
  // The bodies of the group actions the bridge received for `group`, in order.
  std::vector<nlohmann::json> ActionBodies(int group) const;
  // A new router with these timings in place of the running one.
  void RestartRouter(RouterTimings newTimings);

  // The live configuration file, parsed (null when it can't be read), and as text.
  nlohmann::json ConfigFile() const;
  std::string ConfigFileText() const;
  std::string DefaultsText() const;
  void WriteManifest(const nlohmann::json& manifest);

  tarvel::testing::TempDir workDir;
  std::unique_ptr<tarvel::testing::LogCapture> logs;
  std::unique_ptr<model::Lifecycle> lifecycle;
  std::unique_ptr<model::Configs> configs;
  // Never started: the router registers its queue with it, nothing is sent through it.
  std::shared_ptr<tesk::MqttTransport> transport;
  hue::BridgeSlot slot;
  tarvel::testing::FakeHttpTransport http;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<StateMonitor> monitor;
  std::unique_ptr<BridgeFinder> finder;
  std::unique_ptr<BridgeSession> session;
  std::unique_ptr<FromTeskRouter> router;

  RouterTimings timings{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

 private:
  mutable std::mutex publishedMu;
  std::vector<std::pair<std::string, nlohmann::json>> published;  // guarded by publishedMu
};

// The fake bridge's default contents: lights 1 to 5, then a switch (1), a presence sensor
// (2) and a daylight sensor (3), which the adapter does not support.
nlohmann::json DefaultLights();
nlohmann::json DefaultSensors();
// Groups for the tests that load them: room 1 (lights 1 and 2), zone 2 (light 3) and an app's
// light group 3; scenes "Relax" twice for room 1, one for zone 2 and a light scene.
nlohmann::json DefaultGroups();
nlohmann::json DefaultScenes();

}  // namespace tarvel::router::testing
