// Changes pushed by the bridge's event stream, and the polls around them: each change is
// reported once, whichever side sees it first. Driven without a task.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "src/bridge/state_monitor.h"

namespace {

using json = nlohmann::json;
using tarvel::router::StateMonitor;
using Clock = std::chrono::steady_clock;
using tarvel::router::StateMonitorTimings;
using Reports = std::vector<std::string>;

// State and config are given as JSON text and parsed at once, so the pointers need to live only
// for the call.
hue::HueSensor sensor(int id, const char* type, const char* state, const char* config = "{}") {
  hue::HueSensor s;
  s.id = id;
  s.type = type;
  s.modelid = "SML001";
  s.state = json::parse(state);
  s.config = json::parse(config);
  return s;
}

// Always sensor 2, the id that press() uses, so polled records and streamed events meet on the
// same switch. The stamp tells a new press from an old one when the event code is the same.
hue::HueSensor dimmer(int event, const char* stamp) {
  hue::HueSensor s = sensor(2, "ZLLSwitch", "{}");
  s.modelid = "RWL021";
  s.state = {{"buttonevent", event}, {"lastupdated", stamp}};
  return s;
}

hue::HueLight light(int id, bool on, int bri) {
  hue::HueLight l;
  l.id = id;
  l.state.on = on;
  l.state.bri = static_cast<uint8_t>(bri);
  l.state.reachable = true;
  return l;
}

class StateMonitorEventsTest : public ::testing::Test {
 protected:
  // The monitor, with the lag the stream is allowed.
  void makeMonitor(std::chrono::milliseconds streamLag) {
    StateMonitorTimings timings;
    // How long after a poll reported a press the stream may still bring its copy without a second
    // report.
    timings.devices.streamLag = streamLag;
    // Replaces any earlier monitor and with it all device state, so a test that wants another lag
    // must call this before its first poll.
    monitor = std::make_unique<StateMonitor>(nullptr, slot, client, "1", timings);
    // Each message becomes one line of address, type and value. The value is dumped as JSON, so a
    // string keeps its quotes, as in s2_0 evt.scene.report "1000", while a number or boolean has
    // none.
    monitor->SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      auto wire = msg.SerializeToJson();
      const json j = json::parse(wire.value_or("{}"));
      reports.push_back(address.ServiceAddress + " " + j.value("type", "") + " " +
                        j["val"].dump());
    });
  }
  // An hour is far longer than any test runs, so by default a streamed copy is never too late.
  // Tests about late copies build the monitor again with no lag.
  void SetUp() override { makeMonitor(std::chrono::hours(1)); }

  // Empties the list as it returns it, so each expectation covers only what was published since
  // the last call.
  Reports take() { return std::exchange(reports, {}); }
  // The default time is taken anew at each call, so a plain poll counts as read just now; a test
  // passes an earlier time to play an answer that was overtaken.
  Reports poll(const std::vector<hue::HueSensor>& sensors,
               Clock::time_point readAt = Clock::now()) {
    monitor->Devices().TakeSensors(sensors, readAt);
    return take();
  }
  Reports pollLights(const std::vector<hue::HueLight>& lights,
                     Clock::time_point readAt = Clock::now()) {
    monitor->Devices().TakeLights(lights, readAt);
    return take();
  }
  Reports press(std::initializer_list<int> events) {
    for (int event : events) monitor->Devices().TakeButtonEvent(2, event);
    return take();
  }

  hue::BridgeSlot slot;
  hue::HueClient client;
  std::unique_ptr<StateMonitor> monitor;
  Reports reports;
};

TEST_F(StateMonitorEventsTest, TwoPressesBetweenPollsGiveTwoReportsAndThePollNone) {
  EXPECT_EQ(poll({dimmer(1002, "T0")}), Reports{}) << "the first read is the baseline";
  EXPECT_EQ(press({1000, 1002, 1000, 1002}),
            (Reports{R"(s2_0 evt.scene.report "1000")", R"(s2_0 evt.scene.report "1002")",
                     R"(s2_0 evt.scene.report "1000")", R"(s2_0 evt.scene.report "1002")"}));
  // The stamp moved from T0 to T2, but the record shows the event the stream brought last, so the
  // poll has nothing new to tell.
  EXPECT_EQ(poll({dimmer(1002, "T2")}), Reports{});
  EXPECT_EQ(poll({dimmer(1002, "T2")}), Reports{});
  // A later press that the stream missed is still the poll's to report.
  EXPECT_EQ(poll({dimmer(1002, "T3")}), Reports{R"(s2_0 evt.scene.report "1002")"});
}

// After a reconnection the first read is the baseline again, even when the switch did not
// change meanwhile; the press after it is one.
TEST_F(StateMonitorEventsTest, APressAfterAReconnectionIsReported) {
  (void)poll({dimmer(1002, "T0")});
  EXPECT_EQ(poll({dimmer(2002, "T1")}), Reports{R"(s2_0 evt.scene.report "2002")"});
  // Makes the next read a baseline, whatever it holds: below, once an unchanged record and once a
  // changed one, neither of them reported.
  monitor->Devices().Rebaseline();
  EXPECT_EQ(poll({dimmer(2002, "T1")}), Reports{}) << "unchanged";
  EXPECT_EQ(poll({dimmer(3002, "T2")}), Reports{R"(s2_0 evt.scene.report "3002")"});
  monitor->Devices().Rebaseline();
  EXPECT_EQ(poll({dimmer(4002, "T3")}), Reports{}) << "pressed while the connection was down";
}

TEST_F(StateMonitorEventsTest, PollReadingAPressBeforeItsStreamEventReportsItOnce) {
  (void)poll({dimmer(1002, "T0")});
  EXPECT_EQ(poll({dimmer(3000, "T1")}), Reports{R"(s2_0 evt.scene.report "3000")"});
  // The poll reported 3000 first, and the stream's copy arrives within the lag, so it is dropped.
  // The 3002 that follows is a different event and goes out.
  EXPECT_EQ(press({3000}), Reports{}) << "the stream's copy of the polled press";
  EXPECT_EQ(press({3002}), Reports{R"(s2_0 evt.scene.report "3002")"});
  EXPECT_EQ(poll({dimmer(3002, "T2")}), Reports{});
}

TEST_F(StateMonitorEventsTest, PollBetweenPressAndReleaseOfTheStream) {
  (void)poll({dimmer(1002, "T0")});
  EXPECT_EQ(press({4000}), Reports{R"(s2_0 evt.scene.report "4000")"});
  // The record already shows the release the stream has not delivered yet.
  EXPECT_EQ(poll({dimmer(4002, "T1")}), Reports{R"(s2_0 evt.scene.report "4002")"});
  // The poll already reported this release, so the stream's late copy is swallowed, and reading
  // the same record again adds nothing.
  EXPECT_EQ(press({4002}), Reports{});
  EXPECT_EQ(poll({dimmer(4002, "T1")}), Reports{});
}

TEST_F(StateMonitorEventsTest, StreamEventLaterThanTheLagIsReportedAgain) {
  // With no lag allowed, the stream's event cannot be taken for a copy of the polled one and
  // counts as a second press.
  makeMonitor(std::chrono::milliseconds(0));
  (void)poll({dimmer(1002, "T0")});
  EXPECT_EQ(poll({dimmer(2002, "T1")}), Reports{R"(s2_0 evt.scene.report "2002")"});
  EXPECT_EQ(press({2002}), Reports{R"(s2_0 evt.scene.report "2002")"});
}

TEST_F(StateMonitorEventsTest, SensorRecordReadForTheStreamIsReportedOnce) {
  const auto before = sensor(3, "ZLLPresence", R"({"presence":false,"lastupdated":"T0"})",
                             R"({"battery":100})");
  const auto after = sensor(3, "ZLLPresence", R"({"presence":true,"lastupdated":"T1"})",
                            R"({"battery":100})");
  // Unlike a switch, whose first read stays silent, a presence sensor reports its state and
  // battery on first sight.
  EXPECT_EQ(poll({before}), (Reports{"s3_0 evt.presence.report false", "s3_0 evt.lvl.report 100"}));
  // Taken before the record is handed over, so the poll one millisecond earlier is clearly the
  // older answer. Without the comparison of read times, its old false would undo the true just
  // reported.
  const auto streamRead = Clock::now();
  monitor->Devices().TakeSensorRecord(after, streamRead);
  EXPECT_EQ(take(), Reports{"s3_0 evt.presence.report true"});
  EXPECT_EQ(poll({before}, streamRead - std::chrono::milliseconds(1)), Reports{})
      << "a poll answer read before the stream's read";
  EXPECT_EQ(poll({after}), Reports{});
}

TEST_F(StateMonitorEventsTest, PollReadAfterTheStreamsReadIsTaken) {
  makeMonitor(std::chrono::milliseconds(0));
  (void)poll({sensor(5, "ZLLTemperature", R"({"temperature":2150,"lastupdated":"T0"})")});
  monitor->Devices().TakeSensorRecord(
      sensor(5, "ZLLTemperature", R"({"temperature":2286,"lastupdated":"T1"})"));
  // The record's 2286 is divided by 100 and reported as 22.86; the 2300 further down comes out as
  // 23, without decimals.
  EXPECT_EQ(take(), Reports{"s5_0 evt.sensor.report 22.86"});
  EXPECT_EQ(poll({sensor(5, "ZLLTemperature", R"({"temperature":2286,"lastupdated":"T1"})")}),
            Reports{});
  // A stream read does not shut later polls out: this answer was read after it and holds a new
  // value, so it is reported.
  EXPECT_EQ(poll({sensor(5, "ZLLTemperature", R"({"temperature":2300,"lastupdated":"T2"})")}),
            Reports{"s5_0 evt.sensor.report 23"});
}

TEST_F(StateMonitorEventsTest, LightRecordReadForTheStreamIsReportedOnce) {
  (void)pollLights({light(1, true, 254)});  // first read: only taken over
  const auto streamRead = Clock::now();
  monitor->Devices().TakeLightRecord(light(1, false, 254), streamRead);
  EXPECT_EQ(take(), Reports{"l1_0 evt.binary.report false"});
  // The older answer still says on. It must neither be reported nor stored, or the next poll,
  // which says off, would look like a change.
  EXPECT_EQ(pollLights({light(1, true, 254)}, streamRead - std::chrono::milliseconds(1)),
            Reports{})
      << "an older poll answer";
  EXPECT_EQ(pollLights({light(1, false, 254)}), Reports{});
}

TEST_F(StateMonitorEventsTest, ColourChangedAtTheBridgeIsReportedOnce) {
  hue::HueLight warm = light(1, true, 254);
  warm.state.colormode = "xy";
  warm.state.hasXy = true;
  warm.state.xy = {0.4575f, 0.4099f};
  hue::HueLight red = warm;
  red.state.xy = {0.64f, 0.33f};
  (void)pollLights({warm});
  monitor->Devices().TakeLightRecord(red, Clock::now());
  // The point 0.64, 0.33 is the red corner of sRGB, so the report is full red with no green or
  // blue.
  EXPECT_EQ(take(), Reports{R"(l1_0 evt.color.report {"blue":0,"green":0,"red":255})"});
  EXPECT_EQ(pollLights({red}), Reports{});
  // The bridge's own rounding of what it was given is no change.
  red.state.xy = {0.64002f, 0.32996f};
  // The values differ by 0.00002 and 0.00004 from those stored, too little to count as a new
  // colour.
  EXPECT_EQ(pollLights({red}), Reports{});
}

TEST_F(StateMonitorEventsTest, KnownDevicesAreWhatThePollsStored) {
  (void)poll({dimmer(1002, "T0"), sensor(3, "ZLLPresence", R"({"presence":false})")});
  (void)pollLights({light(1, true, 254), light(4, false, 0)});
  const hue::V1Devices devices = monitor->Devices().KnownDevices();
  ASSERT_EQ(devices.sensors.size(), 2u);
  EXPECT_EQ(devices.sensors.at(2).type, "ZLLSwitch");
  EXPECT_EQ(devices.sensors.at(2).modelid, "RWL021");
  EXPECT_EQ(devices.sensors.at(3).type, "ZLLPresence");
  // For lights only the ids are kept here, and a light that is off is listed like any other.
  EXPECT_EQ(devices.lights, (std::set<int>{1, 4}));
}

// A stream that died without closing shows as changes the polls report and it never brings.
TEST_F(StateMonitorEventsTest, ChangesOnlyThePollSawTellTheStreamIsDead) {
  // With no lag, a change that only a poll saw counts as missed at once instead of after the time
  // the stream is allowed.
  makeMonitor(std::chrono::milliseconds(0));
  // Taken before the first poll, so every change below falls after the stream's opening.
  const auto opened = std::chrono::steady_clock::now();
  const auto presence = [](bool on, const char* stamp) {
    hue::HueSensor s = sensor(3, "ZLLPresence", "{}");
    s.state = {{"presence", on}, {"lastupdated", stamp}};
    return s;
  };
  (void)poll({dimmer(1002, "T0"), presence(false, "T0")});  // first sight: no change
  (void)pollLights({light(1, true, 254)});
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(opened));

  (void)poll({dimmer(2002, "T1")});
  EXPECT_TRUE(monitor->Devices().StreamMissedAChange(opened));
  // Asks as if the stream had been opened an hour from now, which puts the polled press before the
  // opening.
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(std::chrono::steady_clock::now() +
                                            std::chrono::hours(1)))
      << "changes from before the stream was opened do not count";
  (void)press({2002});  // delivered after all
  // The stream brought the same event 2002 that the poll had seen, which settles the missed
  // change.
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(opened));

  (void)poll({presence(false, "T2")});
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(opened)) << "a new stamp alone is no change";
  (void)poll({presence(true, "T3")});
  EXPECT_TRUE(monitor->Devices().StreamMissedAChange(opened));
  // The same record, now through the stream, clears the mark the poll had set, just as the button
  // event did above.
  monitor->Devices().TakeSensorRecord(presence(true, "T3"));
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(opened));

  (void)pollLights({light(1, false, 254)});
  EXPECT_TRUE(monitor->Devices().StreamMissedAChange(opened));
  monitor->Devices().TakeLightRecord(light(1, false, 254));
  EXPECT_FALSE(monitor->Devices().StreamMissedAChange(opened));
}

// The stream's task and the polling task at once: every stream press is reported exactly
// once, and nothing breaks (run under the thread sanitizer build as well).
TEST_F(StateMonitorEventsTest, StreamAndPollsFromTwoTasks) {
  std::atomic<bool> done{false};
  std::thread poller([&] {
    // Divided by ten below, so ten polls in a row carry the same stamp before it changes: counts 0
    // to 9 give P0, 10 gives P1. The polls thus mix repeated records with newer ones.
    int stamp = 0;
    while (!done.load()) {
      monitor->processSensors(
          {sensor(3, "ZLLPresence",
                  ("{\"presence\":true,\"lastupdated\":\"P" + std::to_string(stamp++ / 10) + "\"}")
                      .c_str())});
    }
  });
  // The codes run 1000, 1001, 1002, 1003 and start over, so no event equals the one before it.
  // Sensor 2 is never polled here, so its presses are reported without a baseline.
  for (int i = 0; i < 500; ++i) monitor->Devices().TakeButtonEvent(2, 1000 + i % 4);
  done.store(true);
  // The list has no lock of its own, so it is read only after the other thread has ended.
  poller.join();
  // Only the switch's lines are counted; how much the poller adds for sensor 3 does not matter
  // here.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const std::string& r) { return r.rfind("s2_0", 0) == 0; }),
            500);
}

}  // namespace
