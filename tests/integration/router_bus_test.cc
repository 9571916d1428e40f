// The router on a real bus: commands arrive through a private mosquitto and the transport's
// delivery queue, the bridge is the simulated one. What only the routing task and the queue
// between it and the transport can show: order and back-pressure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/app/configs.h"
#include "src/app/lifecycle.h"
#include "src/bridge/bridge_finder.h"
#include "src/commands/from_tesk.h"
#include "src/bridge/state_monitor.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;

const std::string kLevelCmd = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l2_0";
const std::string kLevelEvt = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l2_0";

class RouterBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sim.ok());
    configs = std::make_unique<model::Configs>(workDir.Path());
    configs->InitDefault();
    configs->Update([](model::ConfigRecord& r) { r.LogFile = ""; });
    configs->ApplyDimmerRangeMode("255");
    transport = tesk::NewMqttTransport(broker.Uri(), "router-bus-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport->Start().has_value());
    slot.Store(sim.Handle());
    monitor = std::make_unique<StateMonitor>(transport, slot, client, "1");
    finder = std::make_unique<BridgeFinder>(
        client, workDir.Path(), [](std::string_view) -> hue::Result<std::vector<hue::MdnsBridge>> {
          return hue::Fail("mDNS query: no multicast here");
        });
    session =
        std::make_unique<BridgeSession>(slot, *lifecycle, *configs, client, *finder, *monitor);
    router = std::make_unique<FromTeskRouter>(transport, *lifecycle, *configs, slot, client,
                                              *monitor, *session, RouterTimings{1ms, 1ms});
    router->Start();
    ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/#"));
  }

  void SendLevel(int level, const std::string& uid) {
    const nlohmann::json body = {
        {"type", "cmd.lvl.set"}, {"serv", "out_lvl_switch"}, {"val_t", "int"}, {"val", level},
        {"props", nullptr},      {"tags", nullptr},          {"ver", "1"},     {"uid", uid}};
    ASSERT_TRUE(hub.Publish(kLevelCmd, body.dump()));
  }

  tarvel::testing::MosquittoBroker broker;
  tarvel::testing::SimBridge sim;
  tarvel::testing::TempDir workDir;
  std::unique_ptr<model::Lifecycle> lifecycle = model::NewAppLifecycle();
  std::unique_ptr<model::Configs> configs;
  std::shared_ptr<tesk::MqttTransport> transport;
  hue::BridgeSlot slot;
  hue::HueClient client{hue::HueClientOptions{}};
  std::unique_ptr<StateMonitor> monitor;
  std::unique_ptr<BridgeFinder> finder;
  std::unique_ptr<BridgeSession> session;
  std::unique_ptr<FromTeskRouter> router;
  tarvel::testing::MqttTestClient hub;
};

// The levels reported on the light's topic, and the corid of the last.
std::pair<std::vector<int>, std::string> reportedLevels(
    const std::vector<tarvel::testing::ReceivedPublication>& received) {
  std::vector<int> levels;
  std::string lastCorid;
  for (const auto& p : received) {
    if (p.topic != kLevelEvt) continue;
    const auto report = nlohmann::json::parse(p.payload);
    levels.push_back(report["val"].get<int>());
    lastCorid = report.value("corid", "");
  }
  return {levels, lastCorid};
}

bool lastLevelIs(tarvel::testing::MqttTestClient& hub, int level,
                 std::chrono::milliseconds deadline) {
  return hub.WaitFor(
      [&](const auto& received) {
        const auto levels = reportedLevels(received).first;
        return !levels.empty() && levels.back() == level;
      },
      deadline);
}

// Commands for a light whose change has not left yet merge: the light ends at the last level,
// reported once with the last command's uid; the commands merged away get no report.
TEST_F(RouterBusTest, CommandsWaitingBehindASlowBridgeMergeIntoTheLast) {
  ASSERT_TRUE(sim.SetDelay(100ms));
  for (int level = 10; level <= 60; level += 10) SendLevel(level, "lvl-" + std::to_string(level));
  ASSERT_TRUE(lastLevelIs(hub, 60, 10s));
  const auto [levels, lastCorid] = reportedLevels(hub.Received());
  EXPECT_EQ(lastCorid, "lvl-60");
  EXPECT_LT(levels.size(), 6u);
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end())) << "reports in command order";
  const auto light = client.GetLight(sim.Handle(), 2);
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(light->state.bri, 60);
}

// More commands than the queue holds arrive at once, as when the hub switches a room: the
// routing task hands each over at once while the transport waits to hand over the next.
// Neither may wait for the other.
TEST_F(RouterBusTest, BurstLongerThanTheQueueIsHandledWithoutStalling) {
  constexpr int kCommands = 15;
  for (int i = 1; i <= kCommands; ++i) SendLevel(i, "burst-" + std::to_string(i));
  // Far below the transport's 10 s hand-over time-out.
  EXPECT_TRUE(lastLevelIs(hub, kCommands, 5s));
  EXPECT_EQ(reportedLevels(hub.Received()).second, "burst-15");
}

}  // namespace
}  // namespace tarvel::router
