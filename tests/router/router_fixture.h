// A router wired to real parts: a private mosquitto, the simulated bridge over HTTP, and a
// hub client that publishes commands and collects what the router publishes. The broker and
// the simulator are shared by the tests of one suite; each test gets a fresh router.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/model/configs.h"
#include "src/model/lifecycle.h"
#include "src/router/from_tesk.h"
#include "src/router/state_monitor.h"
#include "tesk/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::router::testing {

inline constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";
inline constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";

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

// The sim's requests of one method whose path ends with `suffix`.
std::vector<tarvel::testing::SimRequest> RequestsTo(tarvel::testing::SimBridge& sim,
                                                    const std::string& method,
                                                    const std::string& suffix);

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  void SetUp() override;
  void TearDown() override;

  // Publishes a command as the hub.
  void Send(const std::string& topic, const nlohmann::json& body);
  // Publications the router made (everything but commands), parsed, in arrival order.
  std::vector<std::pair<std::string, nlohmann::json>> Published() const;
  // Waits until at least `count` publications arrived on `topic`.
  bool WaitForOn(const std::string& topic, size_t count = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Sends a switch command for light 1 and waits for its report: everything sent before it
  // has then been handled. Returns what was published before that report.
  std::vector<std::pair<std::string, nlohmann::json>> PublishedBeforeMarker();
  bool WaitForLog(const std::string& text, size_t count = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

  static tarvel::testing::MosquittoBroker* broker;
  static tarvel::testing::SimBridge* sim;

  std::filesystem::path workDir;
  std::unique_ptr<tarvel::testing::LogCapture> logs;
  std::unique_ptr<model::Lifecycle> lifecycle;
  std::unique_ptr<model::Configs> configs;
  std::shared_ptr<tesk::MqttTransport> transport;
  hue::BridgeSlot slot;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<StateMonitor> monitor;
  std::unique_ptr<BridgeFinder> finder;
  std::unique_ptr<BridgeSession> session;
  std::unique_ptr<FromTeskRouter> router;
  tarvel::testing::MqttTestClient hub;

  RouterTimings timings{std::chrono::milliseconds(20), std::chrono::milliseconds(1)};
  std::string dimmerMode = "255";
};

}  // namespace tarvel::router::testing
