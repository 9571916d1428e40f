// The built service recovers by itself, with the real processes: a bridge that is down at
// start or reboots, a failed pairing attempt beside a working connection, a forgotten bridge,
// and a clean stop on SIGTERM. Every pause is shortened through the environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOutageLine = "Bridge does not answer, trying again until it does";

class ServiceRecoveryTest : public ServiceFixture {
 protected:
  ServiceRecoveryTest() : ServiceFixture("tarvel-recovery") {}

  // Starts the service with short retry pauses (the broker's a hundredth of the real ones);
  // bridges are discovered at `discoveryUrl`.
  void StartService(const std::string& discoveryUrl) {
    StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", discoveryUrl},
                      {"TARVEL_HUE_TIMEOUT_MS", "1000"},
                      {"TARVEL_BROKER_RETRY_MS", "10"},
                      {"TARVEL_BRIDGE_RETRY_MS", "200"},
                      {"TARVEL_DISCOVERY_PAUSE_MS", "50"}});
  }

  // How often the broker logged a clean DISCONNECT of the service.
  size_t CleanDisconnects() const {
    const std::string log = broker.Log();
    const std::string line = "Client tarvel-recovery disconnected.";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string ConnectionState() {
    const json report = WaitForStateReport(*hub, 5s);
    return report.is_object() ? report["val"].value("connection", "") : "";
  }
};

TEST_F(ServiceRecoveryTest, BridgeDownAtStartIsConnectedLaterWithoutACommand) {
  // The cloud knows the bridge; the bridge itself fails every request for a while.
  SimBridge cloud;
  ASSERT_TRUE(cloud.SetDiscovery(
      json::array({{{"id", sim.bridgeId()}, {"internalipaddress", sim.host()}}})));
  ASSERT_TRUE(sim.SetFailureStatus(503));
  StartService(cloud.discoveryUrl());
  ASSERT_TRUE(service.WaitForStderr(kOutageLine));
  EXPECT_EQ(ConnectionState(), "DISCONNECTED");
  // Several attempts fail meanwhile; the outage is logged once.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path.ends_with("/lights"); }));
  std::this_thread::sleep_for(1s);

  ASSERT_TRUE(sim.SetFailureStatus(0));
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  EXPECT_TRUE(SwitchPressIsReported(sim, 4002));
  EXPECT_TRUE(service.WaitForStderr("Bridge answers again"));
  const std::string log = service.Stderr();
  size_t lines = 0;
  for (size_t at = log.find(kOutageLine); at != std::string::npos;
       at = log.find(kOutageLine, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
}

TEST_F(ServiceRecoveryTest, BrokerStartingLongAfterTheServiceIsUsedOnceItAnswers) {
  broker.Stop();
  StartService(sim.discoveryUrl());
  // Start-up gave up on the broker (285 units) and the service tries on in the background.
  ASSERT_TRUE(service.WaitForStderr("retrying in the background", 30s));
  std::this_thread::sleep_for(1s);  // several more attempts fail meanwhile
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(ConnectHub());
  // Subscribed, answering, connected to the bridge and polling, without a restart.
  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  EXPECT_TRUE(SwitchPressIsReported(sim, 4002));
  EXPECT_TRUE(service.Running());
}

TEST_F(ServiceRecoveryTest, ReportMadeWhileTheBrokerIsAwayArrivesAfterItsRestart) {
  StartService(sim.discoveryUrl());
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  broker.Stop();
  ASSERT_TRUE(service.WaitForStderr("Connection lost with MQTT broker"));
  const auto lost = std::chrono::steady_clock::now();
  // A wall switch is pressed while the broker is away; the poller reads it.
  ASSERT_TRUE(sim.SetSensorState(2, {{"buttonevent", 5002}}));
  ASSERT_TRUE(sim.ClearRequests());
  for (int polls = 0; polls < 2; ++polls) {
    ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path.ends_with("/sensors"); }));
    ASSERT_TRUE(sim.ClearRequests());
  }
  // The client retries 1 s, 3 s and 7 s after the loss: the hub is back and subscribed well
  // before the service, so it can see what the service kept.
  std::this_thread::sleep_until(lost + 3500ms);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(ConnectHub());
  EXPECT_TRUE(hub->WaitFor(
      [](const auto& got) {
        for (const auto& p : got) {
          if (p.topic == kSwitch2Evt &&
              json::parse(p.payload, nullptr, false).value("val", "") == "5002") {
            return true;
          }
        }
        return false;
      },
      30s))
      << "the report made during the outage was lost";
}

TEST_F(ServiceRecoveryTest, BridgeRebootResumesPollingByItself) {
  StartService(sim.discoveryUrl());
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  ASSERT_TRUE(SwitchPressIsReported(sim, 1002));

  sim.Stop();
  ASSERT_TRUE(service.WaitForStderr(kOutageLine));
  EXPECT_EQ(ConnectionState(), "DISCONNECTED");
  ASSERT_TRUE(sim.Restart());

  ASSERT_TRUE(WaitForBridgeConnected(*hub, 20s));
  EXPECT_TRUE(SwitchPressIsReported(sim, 3002)) << "polling did not resume";
}

TEST_F(ServiceRecoveryTest, FailedPairingAttemptKeepsTheWorkingConnection) {
  StartService(sim.discoveryUrl());
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  // While the bridge's light list fails, the connection does not count as established, so
  // "connect" makes a pairing attempt; the link button was not pressed.
  ASSERT_TRUE(sim.SetCannedAnswer("GET", "/api/" + std::string(kSimUser) + "/lights",
                                  R"({"error":"busy"})", 503));
  const json reply = AskAdapter(*hub, "cmd.bridge.connect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"]["op_status"], "error");
  EXPECT_NE(reply["val"].value("error_text", "").find("link button not pressed"),
            std::string::npos)
      << reply.dump();
  ASSERT_TRUE(sim.ClearCannedAnswers());

  // The old user still works: light commands and polling go on.
  ASSERT_TRUE(sim.ClearRequests());
  const std::string uid = NewUid("level");
  ASSERT_TRUE(
      hub->Publish(kLight3Cmd, Command("cmd.lvl.set", "out_lvl_switch", "int", 40, uid).dump()));
  EXPECT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return r.method == "PUT" && r.path == "/api/" + std::string(kSimUser) + "/lights/3/state";
  }));
  EXPECT_TRUE(SwitchPressIsReported(sim, 2002));
  EXPECT_EQ(service.LiveConfig().value("token", ""), kSimUser);
}

TEST_F(ServiceRecoveryTest, AfterDisconnectNoRequestReachesTheBridge) {
  StartService(sim.discoveryUrl());
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  const json reply = AskAdapter(*hub, "cmd.bridge.disconnect", "null", nullptr);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"]["op_status"], "ok");
  // A poll already under way may still arrive; after that the bridge hears nothing.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(sim.ClearRequests());
  hub->Clear();  // the lights' first reports at the connection

  ASSERT_TRUE(hub->Publish(
      kLight3Cmd, Command("cmd.lvl.set", "out_lvl_switch", "int", 40, NewUid("level")).dump()));
  // Commands are handled in order: once the state report answers, the level was handled.
  ASSERT_TRUE(WaitForStateReport(*hub).is_object());
  std::this_thread::sleep_for(1500ms);  // more than one poll interval
  EXPECT_TRUE(sim.Requests().empty()) << sim.Requests().front().path;
  EXPECT_FALSE(hub->WaitForCount(kLight3Evt, 1, 0ms));
}

// How often `text` stands in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST_F(ServiceRecoveryTest, TwoServicesWithOneClientIdBackOffInsteadOfTakingTurnsAtOnce) {
  // The broker keeps one connection per client id: each service's connection ends the
  // other's. Reconnecting at once after every such loss made thousands of connections a
  // second; closed right after being accepted, a connection counts as a failed attempt.
  config["log_level"] = "info";
  StartService(sim.discoveryUrl());
  ASSERT_TRUE(service.WaitForStderr("Connection established with MQTT broker"));
  ServiceProcess twin(TARVEL_BINARY_PATH);
  twin.WriteConfig(config);
  ASSERT_TRUE(twin.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
  // The real reconnection pauses (TARVEL_BROKER_RETRY_MS does not shorten those).
  ASSERT_TRUE(twin.Start({"-c", twin.WorkDir()}, {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                                                  {"TARVEL_BROKER_RETRY_MS", "10"}}));
  std::this_thread::sleep_for(10s);

  const std::string hint = "another client with the client id \"tarvel-recovery\"";
  size_t hints = 0;
  for (ServiceProcess* each : {&service, &twin}) {
    const std::string log = each->Stderr();
    SCOPED_TRACE(log);
    EXPECT_LE(Occurrences(log, "<MqttAd> Connection established with MQTT broker ."), 6u);
    EXPECT_LT(log.size(), 20000u);
    // One warning for the outage, however many short connections it has.
    EXPECT_LE(Occurrences(log, hint), 1u);
    hints += Occurrences(log, hint);
    EXPECT_TRUE(each->Running());
  }
  EXPECT_GE(hints, 1u) << "the take-over was not named";
  EXPECT_LE(Occurrences(broker.Log(), "already connected, closing old connection"), 12u);
}

TEST_F(ServiceRecoveryTest, SigtermStopsCleanlyDuringPollingAndSaves) {
  struct Case {
    const char* name;
    bool saving;
  };
  for (const Case c : {Case{"polling", false}, Case{"saving", true}}) {
    SCOPED_TRACE(c.name);
    service.Kill();
    StartService(sim.discoveryUrl());
    ASSERT_TRUE(WaitForBridgeConnected(*hub));
    ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path.ends_with("/sensors"); }));
    if (c.saving) {
      // Every "cmd.config.set" saves the configuration; the signal comes in the middle.
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(hub->Publish(kAdapterCmd,
                                 Command("cmd.config.set", "hue", "str_map",
                                         {{"dimmer_range_mode", i % 2 ? "100" : "255"}},
                                         NewUid("save"))
                                     .dump()));
      }
      ASSERT_TRUE(service.WaitForLiveConfig(
          [](const json& live) { return live.value("dimmer_range_mode", "") == "100"; }));
    }
    const size_t cleanBefore = CleanDisconnects();
    ASSERT_EQ(kill(service.Pid(), SIGTERM), 0);
    const auto status = service.WaitForExit(3s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    const json live = service.LiveConfig();
    ASSERT_TRUE(live.is_object()) << service.ReadFile("data/config.json");
    EXPECT_EQ(live.value("token", ""), kSimUser);
    // The broker saw a DISCONNECT, not a dropped socket.
    EXPECT_EQ(CleanDisconnects(), cleanBefore + 1) << broker.Log();
  }
}

}  // namespace
}  // namespace tarvel::testing
