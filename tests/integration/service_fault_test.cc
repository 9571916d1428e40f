// Faults the built service must live through, made with the real processes: the broker going
// away and coming back, a bridge that stalls or fails, a bridge too slow for the commands
// coming in, a configuration save that cannot be written. Each test has its own broker,
// simulated bridge and service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool IsLight3Put(const SimRequest& r) {
  return r.method == "PUT" && r.path.ends_with("/lights/3/state");
}

class ServiceFaultTest : public ServiceFixture {
 protected:
  ServiceFaultTest() : ServiceFixture("tarvel-fault") {}

  void StartService(const std::map<std::string, std::string>& env = {}) {
    auto all = env;
    all["TARVEL_HUE_DISCOVERY_URL"] = sim.discoveryUrl();
    StartServiceWith(all);
  }

  // Publishes "cmd.lvl.set" for light 3; its uid.
  std::string SendLevel(int level) {
    const std::string uid = NewUid("level");
    EXPECT_TRUE(hub->Publish(kLight3Cmd,
                             Command("cmd.lvl.set", "out_lvl_switch", "int", level, uid).dump()));
    return uid;
  }

  // Whether a report on light 3 names `uid` as its corid (and, if given, carries `level`).
  bool ReportedWithin(const std::string& uid, std::chrono::milliseconds deadline,
                      std::optional<int> level = std::nullopt) {
    return hub->WaitFor(
        [&](const auto& got) {
          for (const auto& p : got) {
            if (p.topic != kLight3Evt) continue;
            auto body = json::parse(p.payload, nullptr, false);
            if (body.is_object() && body.value("corid", "") == uid &&
                (!level || body["val"] == *level)) {
              return true;
            }
          }
          return false;
        },
        deadline);
  }
};

TEST_F(ServiceFaultTest, BrokerOutageEndsInResubscriptionWithTheConfigurationKept) {
  StartService();
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  // Told before the outage: switch to the 0-255 range. The command has no reply; the live
  // file shows when it was handled.
  ASSERT_TRUE(hub->Publish(kAdapterCmd, Command("cmd.config.set", "hue", "str_map",
                                                {{"dimmer_range_mode", "255"}}, NewUid("mode"))
                                            .dump()));
  ASSERT_TRUE(service.WaitForLiveConfig(
      [](const json& c) { return c.value("dimmer_range_mode", "") == "255"; }));

  broker.Stop();
  ASSERT_TRUE(service.WaitForStderr("Connection lost with MQTT broker"));
  std::this_thread::sleep_for(2s);  // the outage itself
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(ConnectHub());

  // Answers again on the adapter topic and on the device topics, in the mode it was told.
  ASSERT_TRUE(WaitForStateReport(*hub, 60s).is_object()) << "no answer after the outage";
  ASSERT_TRUE(sim.ClearRequests());
  const std::string uid = SendLevel(200);
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return IsLight3Put(r) && json::parse(r.body) == json{{"on", true}, {"bri", 200}};
  }));
  EXPECT_TRUE(ReportedWithin(uid, 10s, 200));

  const json live = service.LiveConfig();
  EXPECT_EQ(live.value("dimmer_range_mode", ""), "255");
  EXPECT_EQ(live.value("token", ""), kSimUser);
  EXPECT_EQ(live.value("bridge_id", ""), kSimBridgeId);
  EXPECT_TRUE(service.Running());
}

TEST_F(ServiceFaultTest, BridgeThatStallsOrFailsHoldsNoTaskAndPollingResumes) {
  struct Case {
    const char* name;
    std::function<bool(SimBridge&)> fail;
    std::function<bool(SimBridge&)> recover;
  };
  const Case cases[] = {
      {"stops answering",
       [](SimBridge& s) { return s.SetDelay(120s); },
       [](SimBridge& s) { return s.SetDelay(0ms); }},
      {"answers with errors",
       [](SimBridge& s) { return s.SetFailureStatus(503); },
       [](SimBridge& s) { return s.SetFailureStatus(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Kill();
    ASSERT_TRUE(sim.Reset());
    // A short request time-out (a stalled bridge holds its requests far longer) and short
    // pauses before the silent bridge is tried again.
    StartService({{"TARVEL_HUE_TIMEOUT_MS", "500"},
                  {"TARVEL_POLL_ERROR_PAUSE_MS", "500"},
                  {"TARVEL_BRIDGE_RETRY_MS", "200"}});
    ASSERT_TRUE(WaitForBridgeConnected(*hub));
    // The poller reads the lights every fourth cycle; its first read is what later changes
    // are compared with.
    ASSERT_TRUE(sim.ClearRequests());
    ASSERT_TRUE(sim.WaitForRequest(
        [](const SimRequest& r) { return r.method == "GET" && r.path.ends_with("/lights"); },
        10s));

    ASSERT_TRUE(c.fail(sim));
    ASSERT_TRUE(sim.ClearRequests());
    // Mid-poll: the failing read is logged and the bridge is tested again until it answers.
    ASSERT_TRUE(service.WaitForStderr("Adapter can't get sensors from hue hub"));
    // Mid-command: the request reaches the bridge, fails, and the command is dropped.
    const std::string dropped = SendLevel(30);
    ASSERT_TRUE(sim.WaitForRequest(IsLight3Put));
    // The routing task is not held by the bridge: it answers while the bridge still fails.
    ASSERT_TRUE(WaitForStateReport(*hub, 10s).is_object());

    ASSERT_TRUE(c.recover(sim));
    hub->Clear();
    // Polling resumes: a change made at the bridge (a wall switch) is reported.
    ASSERT_TRUE(sim.SetLightState(3, {{"on", true}, {"bri", 100}}));
    ASSERT_TRUE(hub->WaitForCount(kLight3Evt, 1, 15s)) << "polling did not resume";
    // And commands are carried out again.
    EXPECT_TRUE(ReportedWithin(SendLevel(60), 10s, 60));
    // The refused level was sent again while the bridge failed: it landed, or the later level
    // merged into it, or it was given up with a warning; the light ends at the later level.
    (void)dropped;
    EXPECT_TRUE(service.Running());
  }
}

// The routing task never waits for the bridge: a flood for one light merges into one change
// while the first request is under way, nothing waits for the router and nothing is dropped.
TEST_F(ServiceFaultTest, SlowBridgeFloodIsMergedAndNothingWaitsForTheRouter) {
  StartService({{"TARVEL_RECEIVE_TIMEOUT_MS", "200"}});
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  ASSERT_TRUE(sim.SetDelay(1s));

  std::vector<std::string> flood;
  for (int level = 1; level <= 12; ++level) flood.push_back(SendLevel(level));
  // The last command's report comes once the second request (all merged) is answered.
  EXPECT_TRUE(ReportedWithin(flood.back(), 15s, 12));
  EXPECT_EQ(service.Stderr().find("<MqttAd> Channel is not read for "), std::string::npos);

  ASSERT_TRUE(sim.SetDelay(0ms));
  EXPECT_TRUE(ReportedWithin(SendLevel(77), 10s, 77));
  EXPECT_TRUE(service.Running());
}

TEST_F(ServiceFaultTest, FailedSaveKeepsTheOldFileAndIsLogged) {
  struct Case {
    const char* name;
    long fileSizeLimit;  // 0: none
    bool readOnlyData;
    size_t paddingBytes;  // makes the new file larger than the limit
  };
  const Case cases[] = {
      {"disk full", 256 * 1024, false, 300 * 1024},
      {"read-only data directory", 0, true, 0},
  };
  config["log_level"] = "info";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readOnlyData && ::geteuid() == 0) {
      // Permissions do not stop root; the full disk stands in for it.
      std::cout << "skipped \"" << c.name << "\": running as root\n";
      continue;
    }
    ServiceProcess process(TARVEL_BINARY_PATH);
    process.WriteConfig(config);
    ASSERT_TRUE(process.CopyIn(TARVEL_MANIFEST_PATH, "defaults/app-manifest.json"));
    if (c.fileSizeLimit > 0) process.LimitFileSize(c.fileSizeLimit);
    ASSERT_TRUE(process.Start({"-c", process.WorkDir()},
                              {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()}}));
    ASSERT_TRUE(WaitForStateReport(*hub).is_object());

    const std::string data = process.WorkDir() + "/data";
    const std::string before = process.ReadFile("data/config.json");
    ASSERT_FALSE(before.empty());
    if (c.readOnlyData) {
      ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
    }

    const json request = {{"host", sim.host()},
                          {"bridge_id", kSimBridgeId},
                          {"username", "hub-" + std::string(c.paddingBytes, 'x')},
                          {"dimmer_range_mode", "255"}};
    EXPECT_TRUE(AskAdapter(*hub, "cmd.config.extended_set", "object", request).is_object());
    EXPECT_TRUE(process.WaitForStderr("Can't save config file: "));

    EXPECT_EQ(process.ReadFile("data/config.json"), before) << "the old file was changed";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      // The remembered bridge is written after the connection, apart from this save.
      if (entry.path().filename() != "bridge.json") {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "a temporary file was left";
    // The service carries on with the settings in memory.
    EXPECT_TRUE(WaitForStateReport(*hub).is_object());
    EXPECT_TRUE(process.Running());
    if (c.readOnlyData) ::chmod(data.c_str(), 0755);
    if (HasFailure()) std::cerr << "service log:\n" << process.Stderr() << std::endl;
  }
}

}  // namespace
}  // namespace tarvel::testing
