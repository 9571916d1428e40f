// A fixture for in-process components on the real bus against the simulated bridge: the
// simulator, a private mosquitto, the hub's client subscribed to `hubFilter`, a started
// transport for the component under test (client id `clientId`) and the bridge slot holding
// the simulator's handle. The test thread builds and uses it; a component a derived fixture
// owns is destroyed before all of these, so the log capture outlives its tasks.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {

class BusFixture : public ::testing::Test {
 protected:
  BusFixture(std::string hubFilter, std::string clientId)
      : hubFilter(std::move(hubFilter)), clientId(std::move(clientId)) {}

  void SetUp() override {
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(hub.Connect(broker.Uri(), hubFilter));
    transport = tesk::NewMqttTransport(broker.Uri(), clientId, "", "",
                                       /*cleanSession=*/true, 1, 1);
    ASSERT_TRUE(transport->Start());
    slot.Store(sim.Handle());
  }

  const std::string hubFilter;
  const std::string clientId;
  LogCapture log{spdlog::level::debug};
  SimBridge sim;
  MosquittoBroker broker;
  MqttTestClient hub;
  std::shared_ptr<tesk::MqttTransport> transport;
  hue::BridgeSlot slot;
  hue::HueClient client{SimClientOptions()};
};

}  // namespace tarvel::testing
