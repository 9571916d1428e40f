// The state monitor's polling task against the simulated bridge over real HTTP, publishing
// through a real transport to a private mosquitto, with pauses shrunk to milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/bridge/state_monitor.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/bus_flush.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarvel::router::StateMonitor;
using tarvel::router::StateMonitorTimings;
using tarvel::testing::ReceivedPublication;
using tarvel::testing::SimRequest;

constexpr const char* kDeviceEvents = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/";
// Published by the test after the monitor's reports: once it arrives, they have too.
constexpr const char* kFlushTopic = "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:flush/ad:test";

class StatePollTest : public tarvel::testing::BusFixture {
 protected:
  StatePollTest() : BusFixture(std::string(kDeviceEvents) + "#", "tarvel-monitor-test") {}

  void SetUp() override {
    BusFixture::SetUp();
    if (HasFatalFailure()) return;
    monitor = std::make_unique<StateMonitor>(
        transport, slot, client, "1",
        StateMonitorTimings{.errorPause = 20ms,
                            .intervalUnit = 10ms,
                            .devices = {.dimmerMaxValue = [this] { return dimmerMax.load(); }}});
    monitor->SetPoolingInterval(1);
  }

  void TearDown() override { monitor.reset(); }

  size_t requestCount(const std::string& resource) {
    const std::string suffix = "/" + resource;
    const auto requests = sim.Requests();
    return std::count_if(requests.begin(), requests.end(), [&](const SimRequest& r) {
      return r.method == "GET" && r.path.size() >= suffix.size() &&
             r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }

  // Waits until the bridge has seen `more` further GETs of `resource` ("sensors", "lights").
  ::testing::AssertionResult waitForReads(const std::string& resource, size_t more) {
    const size_t target = requestCount(resource) + more;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (requestCount(resource) < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "no " << more << " more reads of " << resource;
      }
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for complete cycles: a further sensor read starts only after the previous cycle's
  // reports were handed to the transport.
  ::testing::AssertionResult waitForCycles(size_t cycles) {
    return waitForReads("sensors", cycles + 1);
  }
  // Waits until a light read happened and its cycle has ended.
  ::testing::AssertionResult waitForLightRead() {
    if (auto read = waitForReads("lights", 1); !read) return read;
    return waitForReads("sensors", 1);
  }

  // Everything the monitor published before this call has reached the hub afterwards.
  ::testing::AssertionResult flush() {
    return tarvel::testing::FlushThrough(*transport, hub, kFlushTopic);
  }

  // The reports received so far as "sv:<service>/ad:<address> <type> <val>".
  std::vector<std::string> reports() {
    std::vector<std::string> lines;
    for (const ReceivedPublication& p : hub.Received()) {
      if (p.topic == kFlushTopic) continue;
      const json body = json::parse(p.payload, nullptr, /*allow_exceptions=*/false);
      if (!body.is_object()) {
        lines.push_back(p.topic + " unreadable " + p.payload);
        continue;
      }
      lines.push_back(p.topic.substr(std::string(kDeviceEvents).size()) + " " +
                      body.value("type", "?") + " " + body["val"].dump());
    }
    return lines;
  }
  std::vector<std::string> reportsOn(const std::string& serviceTopic) {
    std::vector<std::string> lines;
    for (const std::string& line : reports()) {
      if (line.rfind(serviceTopic + " ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Starts polling and lets the first light read pass, then forgets what arrived.
  void startAndSettle() {
    monitor->Start();
    ASSERT_TRUE(waitForLightRead());
    ASSERT_TRUE(flush());
    hub.Clear();
  }

  std::atomic<int> dimmerMax{255};        // the scale the monitor reports levels on
  std::unique_ptr<StateMonitor> monitor;  // stops before the base's log capture goes
};

using Lines = std::vector<std::string>;

// Every state once, the lights' too; a switch's last press is its baseline, not a press.
TEST_F(StatePollTest, FirstReadsReportEveryStateOnce) {
  monitor->Start();
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(flush());
  Lines got = reports();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{
                     "sv:battery/ad:s2_0 evt.lvl.report 100",
                     "sv:battery/ad:s3_0 evt.lvl.report 100",
                     "sv:battery/ad:s4_0 evt.lvl.report 100",
                     "sv:battery/ad:s5_0 evt.lvl.report 100",
                     "sv:out_bin_switch/ad:l4_0 evt.binary.report true",  // the plug
                     "sv:out_lvl_switch/ad:l1_0 evt.binary.report false",
                     "sv:out_lvl_switch/ad:l1_0 evt.lvl.report 254",
                     "sv:out_lvl_switch/ad:l2_0 evt.binary.report true",
                     "sv:out_lvl_switch/ad:l2_0 evt.lvl.report 254",
                     "sv:out_lvl_switch/ad:l3_0 evt.binary.report true",
                     "sv:out_lvl_switch/ad:l3_0 evt.lvl.report 254",
                     "sv:out_lvl_switch/ad:l5_0 evt.binary.report true",
                     "sv:out_lvl_switch/ad:l5_0 evt.lvl.report 42",
                     "sv:sensor_lumin/ad:s4_0 evt.sensor.report 0",
                     "sv:sensor_presence/ad:s3_0 evt.presence.report false",
                     "sv:sensor_temp/ad:s5_0 evt.sensor.report 19.42",
                 }));
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports().size(), got.size()) << "once";
}

TEST_F(StatePollTest, ButtonPressIsReportedOnce) {
  startAndSettle();
  ASSERT_TRUE(sim.SetSensorState(2, {{"buttonevent", 2002}}));
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return !got.empty(); }));
  ASSERT_TRUE(waitForCycles(3));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{"sv:scene_ctrl/ad:s2_0 evt.scene.report \"2002\""});
}

// The bridge's light level is 10000 x log10(lux) + 1; the hub is told lux.
TEST_F(StatePollTest, LightLevelIsReportedInLux) {
  startAndSettle();
  ASSERT_TRUE(sim.SetSensorState(4, {{"lightlevel", 12000}}));
  ASSERT_TRUE(waitForCycles(2));
  ASSERT_TRUE(sim.SetSensorState(4, {{"lightlevel", 20001}}));
  ASSERT_TRUE(waitForCycles(2));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reportsOn("sv:sensor_lumin/ad:s4_0"),
            (Lines{"sv:sensor_lumin/ad:s4_0 evt.sensor.report 15.8",
                   "sv:sensor_lumin/ad:s4_0 evt.sensor.report 100"}));
}

TEST_F(StatePollTest, StateChangeUnderTheSameLastUpdatedIsNotReported) {
  startAndSettle();
  const json before = sim.Resource("/sensors/3");
  ASSERT_TRUE(before.is_object());
  ASSERT_TRUE(
      sim.SetSensorState(3, {{"presence", true}, {"lastupdated", before["state"]["lastupdated"]}}));
  ASSERT_TRUE(waitForCycles(3));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{});
}

// The bridge answering the same bytes every cycle (the answer is not read again then): a
// sensor without "lastupdated", and one whose cycle stops at a null temperature, are still
// reported at every cycle; a switch with "lastupdated" is its baseline and never reported.
TEST_F(StatePollTest, AnIdenticalAnswerReportsWhatEveryCycleReports) {
  ASSERT_TRUE(sim.SetCannedAnswer("GET", "/api/" + sim.Handle().user + "/sensors", R"({
    "1": {"name": "a", "type": "ZLLSwitch", "config": {},
          "state": {"buttonevent": 1002, "lastupdated": "2024-01-01T00:00:00"}},
    "2": {"name": "b", "type": "CLIPPresence", "config": {}, "state": {"presence": true}},
    "3": {"name": "c", "type": "ZLLPresence", "config": {},
          "state": {"presence": false, "temperature": null, "lastupdated": "2024-01-01T00:00:00"}}
  })"));
  monitor->Start();
  ASSERT_TRUE(waitForCycles(4));
  ASSERT_TRUE(flush());
  Lines got = reports();
  std::erase_if(got, [](const std::string& line) { return line.find("/ad:l") != line.npos; });
  auto count = [&got](const std::string& line) { return std::count(got.begin(), got.end(), line); };
  EXPECT_EQ(count("sv:scene_ctrl/ad:s1_0 evt.scene.report \"1002\""), 0);
  EXPECT_GE(count("sv:sensor_presence/ad:s2_0 evt.presence.report true"), 4);
  EXPECT_GE(count("sv:sensor_presence/ad:s3_0 evt.presence.report false"), 4);
  EXPECT_EQ(got.size(), count("sv:sensor_presence/ad:s2_0 evt.presence.report true") +
                            count("sv:sensor_presence/ad:s3_0 evt.presence.report false"));
}

TEST_F(StatePollTest, LightChangesAreReportedAfterTheFirstRead) {
  monitor->Start();
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(flush());
  EXPECT_EQ(reportsOn("sv:out_lvl_switch/ad:l1_0"),
            (Lines{"sv:out_lvl_switch/ad:l1_0 evt.binary.report false",
                   "sv:out_lvl_switch/ad:l1_0 evt.lvl.report 254"}))
      << "the first read tells the state";
  hub.Clear();

  // Light 1 is off at 254, light 2 on at 254: switch 1 on, switch 2 off, dim 3.
  ASSERT_TRUE(sim.SetLightState(1, {{"on", true}}));
  ASSERT_TRUE(sim.SetLightState(2, {{"on", false}}));
  ASSERT_TRUE(sim.SetLightState(3, {{"bri", 128}}));
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(flush());
  EXPECT_EQ(reportsOn("sv:out_lvl_switch/ad:l1_0"),
            Lines{"sv:out_lvl_switch/ad:l1_0 evt.binary.report true"});
  EXPECT_EQ(reportsOn("sv:out_lvl_switch/ad:l2_0"),
            Lines{"sv:out_lvl_switch/ad:l2_0 evt.binary.report false"});
  EXPECT_EQ(reportsOn("sv:out_lvl_switch/ad:l3_0"),
            Lines{"sv:out_lvl_switch/ad:l3_0 evt.lvl.report 128"});
}

TEST_F(StatePollTest, HundredScaleReportsBrightness254As99) {
  dimmerMax = 100;
  startAndSettle();
  ASSERT_TRUE(sim.SetLightState(5, {{"bri", 254}}));  // from 42
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(waitForLightRead());
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{"sv:out_lvl_switch/ad:l5_0 evt.lvl.report 99"});
}

TEST_F(StatePollTest, BatteryIsReportedOncePerChange) {
  startAndSettle();
  ASSERT_TRUE(sim.SetSensorConfig(3, {{"battery", 99}}));
  ASSERT_TRUE(sim.SetSensorState(3, {{"presence", true}}));
  ASSERT_TRUE(waitForCycles(2));
  ASSERT_TRUE(sim.SetSensorState(3, {{"presence", false}}));
  ASSERT_TRUE(waitForCycles(2));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reportsOn("sv:battery/ad:s3_0"), Lines{"sv:battery/ad:s3_0 evt.lvl.report 99"});
  EXPECT_EQ(reportsOn("sv:sensor_presence/ad:s3_0"),
            (Lines{"sv:sensor_presence/ad:s3_0 evt.presence.report true",
                   "sv:sensor_presence/ad:s3_0 evt.presence.report false"}));
}

TEST_F(StatePollTest, BatteryIsReportedWithoutAPress) {
  startAndSettle();
  const json before = sim.Resource("/sensors/2");
  ASSERT_TRUE(sim.SetSensorConfig(2, {{"battery", 42}}));
  ASSERT_TRUE(waitForCycles(2));
  ASSERT_TRUE(flush());
  EXPECT_EQ(sim.Resource("/sensors/2")["state"]["lastupdated"], before["state"]["lastupdated"]);
  EXPECT_EQ(reports(), Lines{"sv:battery/ad:s2_0 evt.lvl.report 42"});
}

TEST_F(StatePollTest, PollingResumesWhenTheBridgeAnswersAgain) {
  startAndSettle();
  ASSERT_TRUE(sim.SetFailureStatus(503));
  ASSERT_TRUE(waitForReads("sensors", 3));
  EXPECT_TRUE(log.Contains("Adapter can't get sensors from hue hub . Err "));
  ASSERT_TRUE(sim.SetSensorState(2, {{"buttonevent", 3002}}));  // control stays open
  ASSERT_TRUE(sim.SetFailureStatus(0));
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return !got.empty(); }));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{"sv:scene_ctrl/ad:s2_0 evt.scene.report \"3002\""});
}

TEST_F(StatePollTest, FailingLightListIsLoggedAndPollingGoesOn) {
  startAndSettle();
  ASSERT_TRUE(sim.SetCannedAnswer("GET", "/api/" + sim.user() + "/lights", "not json", 500));
  ASSERT_TRUE(waitForReads("lights", 2));
  EXPECT_TRUE(log.Contains("Adapter can't get lights from hue hub . Err "));
  ASSERT_TRUE(sim.ClearCannedAnswers());
  ASSERT_TRUE(sim.SetLightState(3, {{"bri", 100}}));
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return !got.empty(); }));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{"sv:out_lvl_switch/ad:l3_0 evt.lvl.report 100"});
}

// All sensor reads of the test came over one connection: a second polling task would have
// needed a connection of its own while the first one's request was under way.
TEST_F(StatePollTest, StopThenStartKeepsOnePoller) {
  ASSERT_TRUE(sim.SetDelay(15ms));  // requests overlap if two tasks poll
  startAndSettle();
  for (int i = 0; i < 5; ++i) {
    monitor->Stop();
    monitor->Start();
  }
  EXPECT_TRUE(monitor->IsRunning());
  ASSERT_TRUE(sim.SetSensorState(2, {{"buttonevent", 4002}}));
  ASSERT_TRUE(waitForCycles(5));
  ASSERT_TRUE(flush());
  EXPECT_EQ(reports(), Lines{"sv:scene_ctrl/ad:s2_0 evt.scene.report \"4002\""});

  std::set<int> ports;
  for (const SimRequest& r : sim.Requests()) {
    if (r.path.find("/sensors") != std::string::npos) ports.insert(r.remotePort);
  }
  EXPECT_EQ(ports.size(), 1u) << "sensor reads came over " << ports.size() << " connections";
}

TEST_F(StatePollTest, StoppedTaskEndsAfterItsCycleAndStartBeginsANewOne) {
  startAndSettle();
  monitor->Stop();
  // The task ends after its current cycle: reads stop coming.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t seen = requestCount("sensors");
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 300ms) {  // 30 intervals
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stopped task kept polling";
    std::this_thread::sleep_for(10ms);
    if (const size_t now = requestCount("sensors"); now != seen) {
      seen = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }
  ASSERT_TRUE(sim.SetSensorState(2, {{"buttonevent", 1003}}));
  monitor->Start();
  ASSERT_TRUE(hub.WaitFor([](const auto& got) { return !got.empty(); }));
  ASSERT_TRUE(waitForCycles(3));
  ASSERT_TRUE(flush());
  // The maps survived the restart: only the switch changed.
  EXPECT_EQ(reports(), Lines{"sv:scene_ctrl/ad:s2_0 evt.scene.report \"1003\""});
}

TEST_F(StatePollTest, TestConnectionReportsWhetherTheBridgeAnswers) {
  EXPECT_TRUE(monitor->TestConnection());
  ASSERT_TRUE(sim.SetFailureStatus(503));
  EXPECT_FALSE(monitor->TestConnection());
}

}  // namespace
