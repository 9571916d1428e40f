// The device states' queue of light changes while one waits for the bridge: what merges and
// what stays apart (a sweep's start and stop), and what the hub is told once each is taken.
// The bridge is a fake whose state changes can be held back.
#include "src/devices/device_states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hue/http/http.h"
#include "tests/support/fake_http.h"

namespace tarvel::router {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUser = "device-states-test";

// Passes requests on to a fake bridge; light changes wait while it is closed.
class GatedHttp : public hue::HttpTransport {
 public:
  explicit GatedHttp(tarvel::testing::FakeHttpTransport& bridge) : bridge(bridge) {}

  hue::Result<hue::HttpResponse> Perform(const hue::HttpRequest& request) override {
    if (request.method == "PUT") {
      std::unique_lock lock(mu);
      ++waiting;
      // The held requests and WaitForHeldChange share one condition variable, so all are woken and
      // each checks its own predicate.
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      --waiting;
    }
    return bridge.Perform(request);
  }
  void Close() {
    std::scoped_lock lock(mu);
    open = false;
  }
  void Open() {
    {
      // The flag is set under the lock, so a request between its check and its sleep can't miss
      // the change. The notify comes after the lock is gone.
      std::scoped_lock lock(mu);
      open = true;
    }
    changed.notify_all();
  }
  // A light change has reached the bridge and waits.
  bool WaitForHeldChange() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [this] { return waiting > 0; });
  }

 private:
  tarvel::testing::FakeHttpTransport& bridge;
  std::mutex mu;
  std::condition_variable changed;
  bool open = true;
  int waiting = 0;
};

LightCommand level(uint8_t bri, const std::string& uid) {
  LightCommand c;
  c.change.on = true;
  c.change.bri = bri;
  c.serviceAddress = "l3_0";
  c.corid = uid;
  c.report = LightCommand::Report::kLevel;
  c.level = bri;
  return c;
}

// No report kind is set, so a start that is taken tells the hub nothing. The start raises the
// brightness by 254 with a transition time of 50 tenths of a second, so over 5 seconds. The stop
// leaves on unset, and its body is bri_inc 0 alone.
LightCommand sweep(LightCommand::Sweep kind, const std::string& uid) {
  LightCommand c;
  if (kind == LightCommand::Sweep::kStart) {
    c.change.on = true;
    c.change.briInc = 254;
    c.change.transitiontime = 50;
  } else {
    c.change.briInc = 0;
  }
  c.serviceAddress = "l3_0";
  c.corid = uid;
  c.sweep = kind;
  return c;
}

// The colour is either hue and sat together in components or, with components empty, a temperature
// in kelvin. For a temperature only on is set here; the ct in the body is worked out later from
// kelvin.
LightCommand colour(tesk::IntMap components, std::optional<int64_t> kelvin,
                    const std::string& uid) {
  LightCommand c;
  c.change.on = true;
  if (components.contains("hue")) {
    c.change.hue = static_cast<uint16_t>(components["hue"]);
    c.change.sat = static_cast<uint8_t>(components["sat"]);
  }
  c.serviceAddress = "l3_0";
  c.corid = uid;
  c.report = LightCommand::Report::kColour;
  c.colour = std::move(components);
  c.kelvin = kelvin;
  c.mustExist = true;
  return c;
}

LightCommand off(const std::string& uid) {
  LightCommand c;
  c.change.on = false;
  c.serviceAddress = "l3_0";
  c.corid = uid;
  c.report = LightCommand::Report::kBinary;
  return c;
}

class DeviceStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot.Store(hue::HueBridge{"127.0.0.1", kUser, "001788fffe000001"});
    // The tests lean on these numbers: 77 is the level read back after a sweep's stop, and 153 is
    // the lowest ct, so the coldest white a colour temperature is held to.
    bridge.SetAnswer("GET", path("/lights/3"),
                     R"({"state":{"on":true,"bri":77,"ct":300,"colormode":"ct","reachable":true},
                         "capabilities":{"control":{"ct":{"min":153,"max":454}}}})");
    // Each report becomes one line of service, type, value and corid. The lock is needed because
    // reports come from the bridge task while the test thread takes them.
    devices.SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      const json body = json::parse(msg.SerializeToJson().value_or("{}"));
      std::scoped_lock lock(reportsMu);
      reports.push_back(address.ServiceName + " " + body.value("type", "") + " " +
                        body["val"].dump() + " " + body.value("corid", ""));
    });
  }

  static std::string path(const std::string& rest) { return std::string("/api/") + kUser + rest; }

  // Holds the bridge back while `queue` is handed over behind a change already sent.
  void behindAHeldChange(const std::function<void()>& queue) {
    gate.Close();
    devices.Want(3, level(10, "first"));
    ASSERT_TRUE(gate.WaitForHeldChange());
    queue();
    gate.Open();
    ASSERT_TRUE(devices.WaitIdleForTest(5s));
  }

  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : bridge.RequestsTo("PUT", "/lights/3/state")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> takeReports() {
    std::scoped_lock lock(reportsMu);
    return std::exchange(reports, {});
  }

  // Declared in the order they depend on each other: the gate wraps the bridge, the client sends
  // through the gate, and the device states use the slot and the client.
  tarvel::testing::FakeHttpTransport bridge;
  GatedHttp gate{bridge};
  hue::BridgeSlot slot;
  hue::HueClient client{hue::HueClientOptions{}, gate};
  DeviceStates devices{nullptr, slot, client, "1",
                       // A pace that never holds a change back, but under which waiting
                       // commands merge.
                       DeviceStatesOptions{.lightChangesPerSecond = 1000}};
  std::mutex reportsMu;
  std::vector<std::string> reports;
};

TEST_F(DeviceStatesTest, SweepStartAndStopStayApartFromEachOtherAndFromLevels) {
  // Levels 20 and 30 would merge if they were neighbours in the queue. The start between them
  // keeps both, so five changes go out, counting the one that was held.
  behindAHeldChange([&] {
    devices.Want(3, level(20, "before"));
    devices.Want(3, sweep(LightCommand::Sweep::kStart, "start"));
    devices.Want(3, level(30, "after start"));  // does not change the start
    devices.Want(3, sweep(LightCommand::Sweep::kStop, "stop"));
  });
  EXPECT_EQ(bodies(), (std::vector<json>{{{"on", true}, {"bri", 10}},
                                         {{"on", true}, {"bri", 20}},
                                         {{"on", true}, {"bri_inc", 254}, {"transitiontime", 50}},
                                         {{"on", true}, {"bri", 30}},
                                         {{"bri_inc", 0}}}));
  // After the stop the light is read and its level reported with the stop's uid.
  EXPECT_EQ(bridge.RequestsTo("GET", "/lights/3").size(), 1u);
  // Four lines for five changes: the start reports nothing, and the stop reports the 77 read from
  // the bridge, not 30, the last level sent.
  EXPECT_EQ(takeReports(), (std::vector<std::string>{
                               "out_lvl_switch evt.lvl.report 10 first",
                               "out_lvl_switch evt.lvl.report 20 before",
                               "out_lvl_switch evt.lvl.report 30 after start",
                               "out_lvl_switch evt.lvl.report 77 stop",
                           }));
}

TEST_F(DeviceStatesTest, StopWithoutARunningSweepChangesNothing) {
  devices.Want(3, sweep(LightCommand::Sweep::kStop, "lonely stop"));
  ASSERT_TRUE(devices.WaitIdleForTest(5s));
  // A start the bridge refused starts no sweep either.
  bridge.SetAnswer(
      "PUT", path("/lights/3/state"),
      R"([{"error":{"type":201,"address":"/lights/3/state/bri_inc","description":"parameter, bri_inc, is not modifiable. Device is set to off."}}])");
  devices.Want(3, sweep(LightCommand::Sweep::kStart, "refused start"));
  devices.Want(3, sweep(LightCommand::Sweep::kStop, "its stop"));
  ASSERT_TRUE(devices.WaitIdleForTest(5s));
  // The one body is the refused start. Neither stop was sent, because no sweep was running when
  // its turn came.
  EXPECT_EQ(bodies().size(), 1u);
  EXPECT_TRUE(bridge.RequestsTo("GET", "/lights/3").empty());
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(DeviceStatesTest, LaterColourReplacesTheColourWaitingAndOffDropsIt) {
  behindAHeldChange([&] {
    devices.Want(3, colour({{"hue", 1000}, {"sat", 200}}, std::nullopt, "hs"));
    devices.Want(3, colour({}, 10000, "temp"));  // colder than the light: held at 153
  });
  // 10000 K is 1000000 / 10000 = 100 mired, below the light's minimum of 153, so 153 is sent. The
  // report gives the temperature really set, 1000000 / 153 = 6536 K. The hue and sat change is
  // gone along with its report.
  EXPECT_EQ(bodies().back(), (json{{"on", true}, {"ct", 153}}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{
                               "out_lvl_switch evt.lvl.report 10 first",
                               R"(color_ctrl evt.color.report {"temp":6536} temp)",
                           }));
  behindAHeldChange([&] {
    devices.Want(3, colour({{"hue", 1000}, {"sat", 200}}, std::nullopt, "hs"));
    devices.Want(3, off("off"));
  });
  // The bodies of the first half are still in the list, so only the last one is checked. The
  // waiting colour is dropped with its report.
  EXPECT_EQ(bodies().back(), (json{{"on", false}}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{
                               "out_lvl_switch evt.lvl.report 10 first",
                               "out_lvl_switch evt.binary.report false off",
                           }));
}

}  // namespace
}  // namespace tarvel::router
