// A fixture for end-to-end tests of the built service: a private mosquitto, the simulated
// bridge, the hub's client on every event topic, the service as a process and the
// configuration it is started with (paired with the simulator's user). Header-only: the test
// target defines TARVEL_BINARY_PATH and TARVEL_MANIFEST_PATH. The test thread uses it.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/support/hub_requests.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {

inline constexpr const char* kLight3Cmd =
    "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
inline constexpr const char* kLight3Evt =
    "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0";
inline constexpr const char* kSwitch2Evt = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:scene_ctrl/ad:s2_0";

class ServiceFixture : public ::testing::Test {
 protected:
  // `clientIdPrefix` names the service on the broker; `simOptions` shape the simulator.
  explicit ServiceFixture(std::string clientIdPrefix, SimBridgeOptions simOptions = {})
      : clientIdPrefix(std::move(clientIdPrefix)), sim(std::move(simOptions)) {}

  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(ConnectHub());
    config = PairedConfig(broker.Uri(), clientIdPrefix);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "service log:\n" << service.Stderr() << "\nbroker log:\n" << broker.Log();
    }
    service.Kill();
  }

  // A new hub client on every event topic; again after the broker was restarted.
  ::testing::AssertionResult ConnectHub() {
    hub = std::make_unique<MqttTestClient>();
    return hub->Connect(broker.Uri(), "pt:j1/mt:evt/#");
  }

  // Writes the configuration and the shipped manifest, then starts the service with `env`.
  void StartServiceWith(const std::map<std::string, std::string>& env) {
    service.WriteConfig(config);
    ASSERT_TRUE(service.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
    ASSERT_TRUE(service.Start({"-c", service.WorkDir()}, env));
  }

  // Whether a press on switch 2 at `bridge` ("buttonevent" `event`) reaches the hub. The press
  // is made again every few seconds: one made while the service (re)connects is read as the
  // switch's baseline, not as a press.
  bool SwitchPressIsReported(SimBridge& bridge, int event,
                             std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    hub->Clear();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (!bridge.SetSensorState(2, {{"buttonevent", event}})) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      const bool reported = hub->WaitFor(
          [&](const auto& got) {
            for (const auto& p : got) {
              if (p.topic == kSwitch2Evt &&
                  nlohmann::json::parse(p.payload, nullptr, false).value("val", "") ==
                      std::to_string(event)) {
                return true;
              }
            }
            return false;
          },
          std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(3000)));
      if (reported) return true;
    }
    return false;
  }

  const std::string clientIdPrefix;
  MosquittoBroker broker;
  SimBridge sim;
  std::unique_ptr<MqttTestClient> hub;
  ServiceProcess service{TARVEL_BINARY_PATH};
  nlohmann::json config;
};

}  // namespace tarvel::testing
