// The built service against a simulated bridge that takes only ten light changes a second
// and answers 30 ms late, as a real one: a scene for many lights, a dimmer slider, refusals
// with and without Retry-After, and the routing task staying free while changes wait. Also
// the switches' baseline at a start and the event stream's first moments.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

constexpr int kLights = 50;
constexpr int kPlug = 4;  // an on/off plug: it has no brightness to set

SimBridgeOptions LimitedBridge() {
  SimBridgeOptions options;
  options.rateLimit = 10;
  options.answerDelayMs = 30;
  options.announceHttps = true;  // the event stream is open once connected
  return options;
}

std::string LevelCmd(int light) {
  return "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}
std::string LevelEvt(int light) {
  return "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l" + std::to_string(light) + "_0";
}

bool IsStatePut(const SimRequest& r, int light) {
  return r.method == "PUT" && r.path.ends_with("/lights/" + std::to_string(light) + "/state");
}

class ServicePacingTest : public ServiceFixture {
 protected:
  ServicePacingTest() : ServiceFixture("tarvel-pacing", LimitedBridge()) {}

  void SetUp() override {
    ServiceFixture::SetUp();
    config["dimmer_range_mode"] = "255";  // levels are brightness
    json light = sim.Light(1);
    ASSERT_TRUE(light.is_object());
    for (int id = 6; id <= kLights; ++id) {
      light["name"] = "Light " + std::to_string(id);
      light["uniqueid"] = "00:17:88:01:00:00:00:" + std::to_string(id) + "-0b";
      ASSERT_TRUE(sim.PutLight(id, light));
    }
  }

  void StartService(std::map<std::string, std::string> env = {}) {
    env["TARVEL_HUE_DISCOVERY_URL"] = sim.discoveryUrl();
    env["TARVEL_STREAM_REOPEN_MS"] = "100";
    StartServiceWith(env);
    ASSERT_TRUE(WaitForBridgeConnected(*hub));
    hub->Clear();
    ASSERT_TRUE(sim.ClearRequests());
  }

  std::string SendLevel(int light, int level) {
    const std::string uid = NewUid("level");
    EXPECT_TRUE(hub->Publish(LevelCmd(light),
                             Command("cmd.lvl.set", "out_lvl_switch", "int", level, uid).dump()));
    return uid;
  }

  // The reports on `light`'s level topic: (value, corid), in order.
  static std::vector<std::pair<int, std::string>> LevelReports(
      const std::vector<ReceivedPublication>& got, int light) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : got) {
      if (p.topic != LevelEvt(light)) continue;
      const json body = json::parse(p.payload, nullptr, false);
      if (body.value("type", "") != "evt.lvl.report") continue;
      out.emplace_back(body["val"].get<int>(), body.value("corid", ""));
    }
    return out;
  }

  int PutsFor(int light) {
    int count = 0;
    for (const auto& r : sim.Requests()) count += IsStatePut(r, light) ? 1 : 0;
    return count;
  }
};

// A hub scene for fifty lights: every light ends at its level and every command is reported
// once, whichever way the bridge refuses what comes too fast.
TEST_F(ServicePacingTest, FiftyLightsAtOnceAllLandAndAreReportedOnce) {
  StartService();
  for (const char* overload : {"429", "901", "503"}) {
    SCOPED_TRACE(overload);
    ASSERT_TRUE(sim.SetLimits(SimLimits{.overload = overload}));
    hub->Clear();
    const int base = overload[0] == '4' ? 100 : overload[0] == '9' ? 150 : 200;
    std::map<int, std::string> uids;
    for (int light = 1; light <= kLights; ++light) {
      if (light != kPlug) uids[light] = SendLevel(light, base + light / 2);
    }
    ASSERT_TRUE(hub->WaitFor(
        [&](const auto& got) {
          for (const auto& [light, uid] : uids) {
            const auto reports = LevelReports(got, light);
            if (reports.empty() || reports.back().second != uid) return false;
          }
          return true;
        },
        30s));
    const auto got = hub->Received();
    for (const auto& [light, uid] : uids) {
      EXPECT_EQ(LevelReports(got, light).size(), 1u) << "light " << light;
      EXPECT_EQ(sim.Light(light)["state"]["bri"], base + light / 2) << "light " << light;
    }
  }
  EXPECT_EQ(service.Stderr().find("change dropped"), std::string::npos);
}

// A dimmer slider: sixty levels 40 ms apart. The light ends at the last level, reported with
// the last command's uid, in no more requests than the pace allows.
TEST_F(ServicePacingTest, SixtyLevelsForOneLightEndAtTheLastWithinThePace) {
  StartService();
  std::string last;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 60; ++i) {
    // The slider's own rhythm, not a wait for the service: all sixty within 2.4 s.
    std::this_thread::sleep_until(t0 + (i - 1) * 40ms);
    last = SendLevel(3, 2 + i * 4);
  }
  ASSERT_TRUE(hub->WaitFor(
      [&](const auto& got) {
        const auto reports = LevelReports(got, 3);
        return !reports.empty() && reports.back().second == last;
      },
      10s));
  EXPECT_EQ(LevelReports(hub->Received(), 3).back().first, 242);
  EXPECT_EQ(sim.Light(3)["state"]["bri"], 242);
  EXPECT_LE(PutsFor(3), 30);
}

// A 429 with Retry-After is waited out before the change goes again; a refusal no retry
// mends (device off) ends the change at once, unreported.
TEST_F(ServicePacingTest, RetryAfterIsWaitedOutAndDeviceOffIsNotRetried) {
  StartService({{"TARVEL_BRIDGE_CHANGES_PER_S", "0"}});
  ASSERT_TRUE(sim.SetLimits(SimLimits{.rateLimit = 1, .retryAfterS = 1}));
  SendLevel(1, 10);
  const std::string refused = SendLevel(5, 20);
  ASSERT_TRUE(sim.WaitForRequest(
      [](const SimRequest& r) { return IsStatePut(r, 5) && r.outcome == "rate_limited"; }));
  const auto refusedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.WaitForRequest(
      [](const SimRequest& r) { return IsStatePut(r, 5) && r.status == 200 && !r.refused(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - refusedAt, 800ms) << "Retry-After: 1 ignored";
  ASSERT_TRUE(hub->WaitFor([&](const auto& got) {
    const auto reports = LevelReports(got, 5);
    return !reports.empty() && reports.back().second == refused;
  }));

  ASSERT_TRUE(sim.SetLimits(SimLimits{.rateLimit = 0}));
  ASSERT_TRUE(sim.FailNextChanges(2, 201, 5));
  ASSERT_TRUE(sim.ClearRequests());
  SendLevel(2, 30);
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return IsStatePut(r, 2); }));
  const std::string after = SendLevel(1, 40);  // goes behind it: the queue has moved on
  ASSERT_TRUE(hub->WaitFor([&](const auto& got) {
    const auto reports = LevelReports(got, 1);
    return !reports.empty() && reports.back().second == after;
  }));
  EXPECT_EQ(PutsFor(2), 1) << "a 201 is not retried";
  EXPECT_TRUE(LevelReports(hub->Received(), 2).empty());
}

// Fifty changes waiting for the bridge's pace hold no one up: the settings page and the
// state report are answered at once.
TEST_F(ServicePacingTest, WhileChangesWaitTheRouterAnswersAtOnce) {
  StartService();
  for (int light = 1; light <= kLights; ++light) SendLevel(light, 60 + light);
  const json state = AskAdapter(*hub, "cmd.state.get_full_report", "null", nullptr, 2s);
  EXPECT_TRUE(state.is_object()) << "the full report waited for the bridge";
  const json discovered = AskAdapter(*hub, "cmd.bridge.discover", "null", nullptr, 2s);
  EXPECT_TRUE(discovered.is_object()) << "the discover command waited for the bridge";
  int reported = 0;
  const auto got = hub->Received();
  for (int light = 1; light <= kLights; ++light) reported += !LevelReports(got, light).empty();
  EXPECT_LT(reported, kLights) << "the changes had not all gone yet";
}

// A switch's last press from before the start is no press: nothing at the start or at a
// restart; a press after the start is reported once.
TEST_F(ServicePacingTest, SwitchPressFromBeforeTheStartIsNotReported) {
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "start" : "restart");
    service.Kill();
    StartService({{"TARVEL_STREAM_REOPEN_MS", "100"}});
    // A few polls of the sensors pass.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(sim.ClearRequests());
      ASSERT_TRUE(sim.WaitForRequest(
          [](const SimRequest& r) { return r.method == "GET" && r.path.ends_with("/sensors"); },
          5s));
    }
    EXPECT_TRUE(hub->ReceivedOn(kSwitch2Evt).empty()) << "an old press was reported";
  }
  ASSERT_TRUE(sim.PressButton(2, 1));
  ASSERT_TRUE(hub->WaitForCount(kSwitch2Evt, 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim.ClearRequests());
    ASSERT_TRUE(sim.WaitForRequest(
        [](const SimRequest& r) { return r.method == "GET" && r.path.ends_with("/sensors"); }, 5s));
  }
  EXPECT_EQ(hub->ReceivedOn(kSwitch2Evt).size(), 2u)
      << "a press is the stream's initial_press and short_release, each reported once";
}

// With a poll every 30 s, a press in the first seconds comes from the event stream.
TEST_F(ServicePacingTest, PressInTheFirstSecondsComesFromTheStream) {
  config["state_pooling_interval"] = 30;
  StartService();
  ASSERT_TRUE(service.WaitForStderr("Opening the bridge's event stream"));
  // The stream may take a moment to stand; a press is tried again, still far within 30 s.
  bool reported = false;
  for (int i = 0; i < 3 && !reported; ++i) {
    ASSERT_TRUE(sim.PressButton(2, 1));
    reported = hub->WaitForCount(kSwitch2Evt, 1, 2s);
  }
  EXPECT_TRUE(reported) << "the press waited for a poll";
}

}  // namespace
}  // namespace tarvel::testing
