// Pairing and the connection commands on an in-process router wired as the service wires it,
// against a private mosquitto and the simulated bridge (discovery, link button, users), with
// a temporary work directory; the router's unit tests use tests/commands/router_fixture.h.
// Commands go straight into routeTeskMessage (the routing task is not started), so every
// effect of a handler has happened when `Command` returns; replies travel over the real
// broker to a hub client.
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
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/commands/from_tesk.h"
#include "src/bridge/state_monitor.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/service_process.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {

// The broker password of the test's defaults: it must never show up in a reply or a log.
inline constexpr const char* kBrokerPassword = kUnpairedBrokerPassword;

inline constexpr const char* kAdapterEventTopic = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Routes one adapter command ("serv" "hue") and returns the reply published for it (the
  // publication whose corid is the request's uid), or nullopt when there is none. `val` is
  // put into the message as it stands.
  std::optional<nlohmann::json> Command(const std::string& type, const std::string& valueType,
                                        const nlohmann::json& val);
  // Routes a command that has no reply.
  void Send(const std::string& type, const std::string& valueType, const nlohmann::json& val);

  // Every "evt.thing.inclusion_report" received so far: the thing addresses, in order.
  std::vector<std::string> IncludedThings() const;
  // The same among `got`; for MqttTestClient::WaitFor predicates, which must not call back
  // into the client.
  static std::vector<std::string> IncludedThingsIn(const std::vector<ReceivedPublication>& got);
  // The live configuration file, parsed; null when it can't be read.
  nlohmann::json ConfigFile() const;
  std::string ConfigFileText() const;
  std::string DefaultsText() const;
  // Discovery answer pointing at the simulator under its own id.
  nlohmann::json SimDiscoveryEntry(const std::string& id) const;
  // Pairs through "cmd.system.connect" after pressing the link button; the stored token.
  std::string Pair(const std::string& syncMode = "full");
  void WriteManifest(const nlohmann::json& manifest);

  // Declaration order is construction order; everything is torn down in reverse.
  MosquittoBroker broker;
  SimBridge sim;
  LogCapture logs{spdlog::level::trace};
  std::filesystem::path workDir;
  std::unique_ptr<model::Configs> configs;
  std::unique_ptr<model::Lifecycle> lifecycle;
  hue::BridgeSlot slot;
  std::unique_ptr<hue::HueClient> client;
  std::shared_ptr<tesk::MqttTransport> mqt;
  std::unique_ptr<router::StateMonitor> stateMonitor;
  std::unique_ptr<router::BridgeFinder> finder;
  std::unique_ptr<router::BridgeSession> session;
  std::unique_ptr<router::FromTeskRouter> router;
  MqttTestClient hub;

 private:
  tesk::Message envelope(const std::string& type, const std::string& valueType,
                         const nlohmann::json& val, std::string& uid);
};

}  // namespace tarvel::testing
