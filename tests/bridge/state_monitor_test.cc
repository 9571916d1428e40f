// The state monitor's change rules and reports, driven cycle by cycle without a task. Reports
// are captured where they would be handed to the transport.
#include "src/bridge/state_monitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "src/devices/device_rules.h"
#include "tests/support/fake_http.h"
#include "tests/support/wait.h"

namespace {

using json = nlohmann::json;
using tarvel::router::LuxFromLightLevel;
using tarvel::router::StateMonitor;
using tarvel::router::StateMonitorTimings;

// ---------------------------------------------------------------------------------------------
// Pure rules.

struct UpdatedCase {
  // Becomes the suffix of the generated test's name, so it has to be unique within the table and
  // made of letters and digits, without spaces.
  const char* name;
  const char* previous;  // sensor states as JSON
  const char* current;
  bool updated;
};

// The rule the rows pin down: a state counts as not updated when both sides hold "lastupdated"
// with the same kind and value. A stamp missing on either side, or on both, counts as updated. The
// first row changes presence under an unchanged stamp and still expects false, because the other
// members are not compared. The number 5 and the text "5" differ in kind, while 5 and 5.0 are
// equal numbers.
const UpdatedCase kUpdatedCases[] = {
    {"SameStamp", R"({"lastupdated":"2017-10-13T06:46:19"})",
     R"({"lastupdated":"2017-10-13T06:46:19","presence":true})", false},
    {"NewStamp", R"({"lastupdated":"2017-10-13T06:46:19"})",
     R"({"lastupdated":"2017-10-13T06:46:20"})", true},
    {"FirstSeen", R"({})", R"({"lastupdated":"2017-10-13T06:46:19"})", true},
    {"StampGone", R"({"lastupdated":"2017-10-13T06:46:19"})", R"({"presence":true})", true},
    {"NoStampEither", R"({"status":0})", R"({"status":0})", true},
    {"NeverUpdatedStaysNone", R"({"lastupdated":"none"})", R"({"lastupdated":"none"})", false},
    {"NullAndNull", R"({"lastupdated":null})", R"({"lastupdated":null})", false},
    {"TextThenNull", R"({"lastupdated":"none"})", R"({"lastupdated":null})", true},
    {"NumberAndText", R"({"lastupdated":5})", R"({"lastupdated":"5"})", true},
    {"IntegerAndFloatAreOneKind", R"({"lastupdated":5})", R"({"lastupdated":5.0})", false},
};

class SensorUpdatedTest : public ::testing::TestWithParam<UpdatedCase> {};

TEST_P(SensorUpdatedTest, ComparesLastUpdated) {
  const UpdatedCase& c = GetParam();
  // The first argument is the older state and the second the newer one. Both texts must be valid
  // JSON, since parse throws otherwise.
  EXPECT_EQ(StateMonitor::isSensorUpdated(json::parse(c.previous), json::parse(c.current)),
            c.updated);
}

INSTANTIATE_TEST_SUITE_P(Cases, SensorUpdatedTest, ::testing::ValuesIn(kUpdatedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One brightness, the scale it is to be reported on, and the level expected from it.
struct LevelCase {
  int brightness;
  int dimmerMax;
  int64_t level;
};

// On the 100 scale the expected levels equal brightness * 100 / 255 with the fraction cut: 254
// gives 99.6 and so 99, 128 gives 50.2 and so 50, and 2 gives 0.78 and so 0. A lamp that is on at
// brightness 1 or 2 is therefore level 0 there. On the 255 scale the brightness passes through
// unchanged.
TEST(StateMonitorLevelTest, ScalesBrightnessOnlyOnTheHundredScale) {
  const LevelCase cases[] = {
      {254, 100, 99},  {128, 100, 50}, {3, 100, 1},     {2, 100, 0},     {1, 100, 0},
      {255, 100, 100}, {0, 100, 0},    {254, 255, 254}, {128, 255, 128}, {1, 255, 1},
  };
  for (const LevelCase& c : cases) {
    EXPECT_EQ(StateMonitor::LevelFromBrightness(c.brightness, c.dimmerMax), c.level)
        << "brightness " << c.brightness << " on " << c.dimmerMax;
  }
}

// From 1 upwards the expected values follow 10^((lightlevel - 1) / 10000), rounded to one decimal:
// 16455 gives 10^1.6454, about 44.198, so 44.2, and 20001 gives 10^2 = 100. At 0 and below the
// result is 0 and not the tiny fraction the formula would give.
TEST(StateMonitorLuxTest, LightLevelIsTurnedIntoLuxWithOneDecimal) {
  const struct {
    double lightlevel;
    double lux;
  } cases[] = {
      {-5, 0}, {0, 0}, {1, 1}, {12000, 15.8}, {16455, 44.2}, {20001, 100}, {40001, 10000},
  };
  // Compares doubles exactly, so the function has to return the double nearest to the one-decimal
  // value; a result such as 44.199 fails.
  for (const auto& c : cases) EXPECT_EQ(LuxFromLightLevel(c.lightlevel), c.lux) << c.lightlevel;
}

// The value passes through a float before it is written. A float has 24 significant bits, so
// 16777217 cannot be held and comes out as 16777216, while 0.1 has to come out as 0.1 and not with
// the digits that a widening back to double would add. Large and small values are written out in
// plain decimal digits.
TEST(StateMonitorButtonTextTest, WritesShortestFloatDigitsWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1002, "1002"},         {34, "34"},   {0, "0"}, {-1, "-1"},
      {1002.5, "1002.5"},     {0.1, "0.1"},  // the float nearest 0.1, written as 0.1
      {16777217, "16777216"},                // beyond 2^24 a float holds the neighbour
      {1e10, "10000000000"},                 // no exponent
      {1.5e-7, "0.00000015"},
  };
  for (const auto& c : cases) EXPECT_EQ(StateMonitor::ButtonEventText(c.value), c.text);
}

// ---------------------------------------------------------------------------------------------
// Reports of one cycle.

hue::HueSensor sensor(int id, const char* type, const char* state, const char* config = "{}") {
  // The state and config texts are parsed here, so malformed JSON in a test throws at once. Config
  // defaults to an empty object, which means no battery and no reachable flag.
  hue::HueSensor s;
  s.id = id;
  s.type = type;
  s.name = std::string(type) + " " + std::to_string(id);
  s.state = json::parse(state);
  s.config = json::parse(config);
  return s;
}

// Leaves the colour members at their defaults, so a light built here gives no colour report in the
// tests below. The brightness is narrowed to uint8_t, and callers have to stay within 0 to 255.
hue::HueLight light(int id, bool on, int bri, bool reachable = true) {
  hue::HueLight l;
  l.id = id;
  l.state.on = on;
  l.state.bri = static_cast<uint8_t>(bri);
  l.state.reachable = reachable;
  return l;
}

// A colour light in `mode` ("xy", "ct", "hs") showing `xy` and `ct`.
hue::HueLight colourLight(int id, int bri, const char* mode, std::array<float, 2> xy, uint16_t ct) {
  // Both xy and ct are marked as present whatever the mode is, so the mode alone tells which of
  // the two the light is showing.
  hue::HueLight l = light(id, true, bri);
  l.state.colormode = mode;
  l.state.hasXy = true;
  l.state.hasCt = true;
  l.state.xy = xy;
  l.state.ct = ct;
  return l;
}

// A white-ambiance bulb: a colour temperature and no xy.
hue::HueLight ambianceLight(int id, int bri, uint16_t ct) {
  // hasXy is left untouched, so a colour report for this light has to be worked out from ct.
  hue::HueLight l = light(id, true, bri);
  l.state.colormode = "ct";
  l.state.hasCt = true;
  l.state.ct = ct;
  return l;
}

// Drives the monitor by hand. Start is not called, so each cycle runs on the test's own thread and
// its reports have been captured when the call returns. The monitor keeps its held states between
// cycles of one test, and gtest builds a new fixture for each test, so nothing carries over to the
// next.
class StateMonitorReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor.SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      // Turned into text inside the callback, so nothing kept in reports refers to the address or
      // message after the call.
      reports.push_back(summary(address.Serialize(), msg));
    });
  }

  // "<topic after the instance> <type> <val_t> <val>[ <props>]", val and props in their wire
  // form. The message's "serv" must name the topic's service.
  static std::string summary(const std::string& topic, const tesk::TeskMessage& msg) {
    // The "7" handed to the monitor's constructor shows up here as ad:7. A topic that does not
    // start with this prefix is kept whole, so a wrong address appears in the failed comparison
    // instead of being cut away.
    const std::string prefix = "pt:j1/mt:evt/rt:dev/rn:hue/ad:7/";
    std::string line = topic.rfind(prefix, 0) == 0 ? topic.substr(prefix.size()) : topic;
    // A message that cannot be written becomes a line of its own with the error text, which then
    // fails the caller's comparison in a readable way.
    auto wire = msg.SerializeToJson();
    if (!wire) return line + " unwritable: " + wire.error().text;
    const json j = json::parse(*wire);
    // The slash after the service name makes the match exact, so a "serv" that is just the
    // beginning of the topic's service does not pass. ADD_FAILURE marks the test as failed but
    // lets the line be finished.
    if (line.rfind("sv:" + j["serv"].get<std::string>() + "/", 0) != 0) {
      ADD_FAILURE() << "serv " << j["serv"] << " on " << topic;
    }
    // dump keeps the JSON form, so text shows its quotes: a scene event "34" cannot be mistaken
    // for the number 34. Object keys come out in alphabetical order, which is why the expected
    // colour maps read blue, green, red, temp.
    line += " " + j["type"].get<std::string>() + " " + j["val_t"].get<std::string>() + " " +
            j["val"].dump();
    // A report without props carries null under this key. The object is const, so each key read
    // here has to exist in it.
    if (!j["props"].is_null()) line += " " + j["props"].dump();
    return line;
  }

  // Reports of one processSensors call.
  std::vector<std::string> sensorsCycle(const std::vector<hue::HueSensor>& sensors) {
    // Emptied first, so that the returned list holds this cycle alone while the monitor itself
    // still remembers earlier cycles.
    reports.clear();
    monitor.processSensors(sensors);
    return reports;
  }
  std::vector<std::string> lightsCycle(const std::vector<hue::HueLight>& lights) {
    reports.clear();
    monitor.processLights(lights);
    return reports;
  }

  // Slot, client and dimmerMax stand before the monitor because members are built in this order
  // and destroyed in reverse: they exist when the monitor is constructed and outlive it.
  hue::BridgeSlot slot;
  hue::HueClient client;
  // Read through the callback in the monitor's timings and not copied at construction, so a test
  // may change it before running a cycle.
  int dimmerMax = 255;  // the scale the monitor reports levels on
  StateMonitor monitor{
      nullptr, slot, client, "7",
      StateMonitorTimings{.devices = {.dimmerMaxValue = [this] { return dimmerMax; }}}};
  std::vector<std::string> reports;
};

using Reports = std::vector<std::string>;

// A switch's first read is its baseline: its last press may be years old.
TEST_F(StateMonitorReportTest, FirstCycleReportsEveryPresentStateOnceButNoPress) {
  // The Daylight sensor is included to show that it yields no report at all, and the switch to
  // show that its held-back press does not hold back its battery.
  const std::vector<hue::HueSensor> sensors = {
      sensor(1, "Daylight", R"({"daylight":true,"lastupdated":"2017-10-13T06:52:00"})"),
      sensor(2, "ZLLSwitch", R"({"buttonevent":1002,"lastupdated":"2019-12-14T21:34:45"})",
             R"({"battery":100,"reachable":true})"),
      sensor(3, "ZLLPresence", R"({"presence":false,"lastupdated":"2017-10-13T06:46:19"})",
             R"({"battery":100})"),
      sensor(4, "ZLLLightLevel", R"({"lightlevel":16455,"lastupdated":"2017-10-13T07:06:17"})",
             R"({"battery":87})"),
      sensor(5, "ZLLTemperature", R"({"temperature":2150,"lastupdated":"2017-10-13T07:07:24"})",
             R"({"battery":100})"),
  };
  // Reports come in the order of the sensors, and within one sensor the value comes before the
  // battery. Temperatures arrive in hundredths of a degree: 2150 is reported as 21.5.
  EXPECT_EQ(sensorsCycle(sensors),
            (Reports{
                R"(sv:battery/ad:s2_0 evt.lvl.report int 100)",
                R"(sv:sensor_presence/ad:s3_0 evt.presence.report bool false)",
                R"(sv:battery/ad:s3_0 evt.lvl.report int 100)",
                R"(sv:sensor_lumin/ad:s4_0 evt.sensor.report float 44.2 {"unit":"Lux"})",
                R"(sv:battery/ad:s4_0 evt.lvl.report int 87)",
                R"(sv:sensor_temp/ad:s5_0 evt.sensor.report float 21.5 {"unit":"C"})",
                R"(sv:battery/ad:s5_0 evt.lvl.report int 100)",
            }));
  EXPECT_EQ(sensorsCycle(sensors), Reports{}) << "nothing changed";
}

TEST_F(StateMonitorReportTest, OnlyANewLastUpdatedCountsAsAChange) {
  (void)sensorsCycle({sensor(3, "ZLLPresence", R"({"presence":false,"lastupdated":"T1"})")});
  // The presence has flipped but the stamp is still T1, so the change stays silent until the stamp
  // moves in the next step.
  EXPECT_EQ(sensorsCycle({sensor(3, "ZLLPresence", R"({"presence":true,"lastupdated":"T1"})")}),
            Reports{});
  EXPECT_EQ(sensorsCycle({sensor(3, "ZLLPresence", R"({"presence":true,"lastupdated":"T2"})")}),
            Reports{R"(sv:sensor_presence/ad:s3_0 evt.presence.report bool true)"});
}

// With no "lastupdated" on either side the state counts as updated in each cycle, as in the
// NoStampEither row above. The price is that an unchanged event is sent again per cycle. The event
// number 34 goes out as the text "34".
TEST_F(StateMonitorReportTest, SwitchWithoutStampRepeatsItsEventEveryCycle) {
  const std::vector<hue::HueSensor> sensors = {
      sensor(2, "ZGPSwitch", R"({"buttonevent":34})", R"({"on":true})")};
  const Reports once = {R"(sv:scene_ctrl/ad:s2_0 evt.scene.report string "34")"};
  EXPECT_EQ(sensorsCycle(sensors), Reports{}) << "the first read is the baseline";
  EXPECT_EQ(sensorsCycle(sensors), once);
  EXPECT_EQ(sensorsCycle(sensors), once);
}

TEST_F(StateMonitorReportTest, BatteryIsReportedOncePerChangeWithTheFractionCut) {
  const struct {
    // Differs in each row, so the sensor counts as updated every time and a silent row can be put
    // down to the battery value alone.
    const char* stamp;
    const char* config;
    Reports expected;
  } cycles[] = {
      {"T1", R"({"battery":100})", {R"(sv:battery/ad:s3_0 evt.lvl.report int 100)"}},
      {"T2", R"({"battery":100})", {}},
      {"T3", R"({"battery":99})", {R"(sv:battery/ad:s3_0 evt.lvl.report int 99)"}},
      {"T4", R"({"battery":99})", {}},
      {"T5", R"({"battery":98.7})", {R"(sv:battery/ad:s3_0 evt.lvl.report int 98)"}},
      // Not a number counts as 0: a change from 98.7, reported as 0.
      {"T6", R"({"battery":null})", {R"(sv:battery/ad:s3_0 evt.lvl.report int 0)"}},
      {"T7", R"({"battery":"full"})", {}},
  };
  for (const auto& c : cycles) {
    // For the first row this yields {"status":0,"lastupdated":"T1"}. It has no presence member, so
    // the battery is the one thing left to report.
    const std::string state = std::string(R"({"status":0,"lastupdated":")") + c.stamp + "\"}";
    EXPECT_EQ(sensorsCycle({sensor(3, "ZLLPresence", state.c_str(), c.config)}), c.expected)
        << "cycle " << c.stamp;
  }
}

// A dimmer nobody presses: its "lastupdated" stands still while its battery runs down.
TEST_F(StateMonitorReportTest, BatteryChangeIsReportedWithoutAPress) {
  // The stamp is the same in all cycles, so the battery has to be compared apart from the stamp
  // rule. The null row must not replace the held 79: if it did, the 79 that follows would be
  // reported as a change.
  const char* state = R"({"buttonevent":1002,"lastupdated":"2019-12-14T21:34:45"})";
  const struct {
    const char* config;
    Reports expected;
  } cycles[] = {
      {R"({"battery":80})", {R"(sv:battery/ad:s2_0 evt.lvl.report int 80)"}},
      {R"({"battery":80})", {}},
      {R"({"battery":79})", {R"(sv:battery/ad:s2_0 evt.lvl.report int 79)"}},
      // Unreachable: no reading, not an empty battery.
      {R"({"battery":null,"reachable":false})", {}},
      {R"({"battery":79})", {}},
      {R"({"battery":5})", {R"(sv:battery/ad:s2_0 evt.lvl.report int 5)"}},
  };
  for (const auto& c : cycles) {
    EXPECT_EQ(sensorsCycle({sensor(2, "ZLLSwitch", state, c.config)}), c.expected) << c.config;
  }
}

TEST_F(StateMonitorReportTest, NullBatteryOfANewSensorIsNotReported) {
  // A new sensor has no held battery value to fall back on, and the null must not be announced as
  // 0. The state carries no presence either, so the whole cycle is silent.
  EXPECT_EQ(sensorsCycle({sensor(30, "ZLLPresence", R"({"lastupdated":"none"})",
                                 R"({"battery":null,"reachable":false})")}),
            Reports{});
}

// Values are not converted between kinds: "yes" is not read as true, nor is "1002" read as a
// number.
TEST_F(StateMonitorReportTest, ValuesOfTheWrongKindAreSkipped) {
  // Text where a number or bool belongs gives no report; the battery still counts.
  EXPECT_EQ(sensorsCycle({sensor(2, "ZLLSwitch",
                                 R"({"buttonevent":"1002","presence":"yes","lastupdated":"T1"})",
                                 R"({"battery":50})")}),
            Reports{R"(sv:battery/ad:s2_0 evt.lvl.report int 50)"});
}

TEST_F(StateMonitorReportTest, MeasurementThatIsNoNumberEndsTheSensorUntilNextCycle) {
  // An unreachable sensor sends null; it is not taken over, so the same stamp is looked at
  // again and the first real reading is reported.
  const char* config = R"({"battery":100})";
  const auto unreachable =
      sensor(5, "ZLLTemperature", R"({"temperature":null,"lastupdated":"none"})", config);
  EXPECT_EQ(sensorsCycle({unreachable}), Reports{}) << "battery skipped too";
  EXPECT_EQ(sensorsCycle({unreachable}), Reports{});
  // The stamp is still "none". Had the null reading been stored, the stamps would match and 1942
  // would go unreported. The battery appears now for the first time because the earlier cycles
  // stopped before reaching it.
  EXPECT_EQ(sensorsCycle({sensor(5, "ZLLTemperature",
                                 R"({"temperature":1942,"lastupdated":"none"})", config)}),
            (Reports{R"(sv:sensor_temp/ad:s5_0 evt.sensor.report float 19.42 {"unit":"C"})",
                     R"(sv:battery/ad:s5_0 evt.lvl.report int 100)"}));

  EXPECT_EQ(sensorsCycle({sensor(4, "ZLLLightLevel", R"({"lightlevel":"dark","lastupdated":"T1"})",
                                 config)}),
            Reports{});
  // Same stamp T1 as the rejected text, yet reported for the same reason. A light level of 0 is a
  // real reading and gives 0 lux, unlike a value of the wrong kind.
  EXPECT_EQ(
      sensorsCycle({sensor(4, "ZLLLightLevel", R"({"lightlevel":0,"lastupdated":"T1"})", config)}),
      (Reports{R"(sv:sensor_lumin/ad:s4_0 evt.sensor.report float 0 {"unit":"Lux"})",
               R"(sv:battery/ad:s4_0 evt.lvl.report int 100)"}));
}

TEST_F(StateMonitorReportTest, RecordedSensorListWithUnreachableSensors) {
  std::ifstream file(TARVEL_TESTDATA_DIR "/sensors-full-robmarkcole-unreachable-2018.json");
  ASSERT_TRUE(file) << "recorded answer missing";
  // ordered_json keeps the order of the file, so the sensors are processed in that order; plain
  // json would sort the keys as text and put "10" before "2".
  const auto answer = nlohmann::ordered_json::parse(file);
  std::vector<hue::HueSensor> sensors;
  for (const auto& [key, record] : answer.items()) {
    // The sensor's id is the key of its entry and is not part of the record, so it is converted
    // and passed separately.
    sensors.push_back(hue::ReadSensor(std::stoi(key), record));
  }

  const Reports first = sensorsCycle(sensors);
  // Three temperature, three presence and three light level sensors: one value and one
  // battery report each; two switches: a battery report each, their last press being the
  // baseline. The unreachable 30-32 and the helpers report nothing.
  EXPECT_EQ(first.size(), 20u);
  for (const std::string& report : first) {
    // The trailing _0 makes these exact: "s1_0" does not occur in a report about s11_0 or s15_0.
    for (const char* silent : {"s30_0", "s31_0", "s32_0", "s1_0", "s15_0"}) {
      EXPECT_EQ(report.find(silent), std::string::npos) << report;
    }
  }
  EXPECT_EQ(sensorsCycle(sensors), Reports{});
}

// A light's first read tells its state once, a plug's through its binary switch.
TEST_F(StateMonitorReportTest, NewLightReportsItsStateOnce) {
  // Light 2 has brightness 0, which sets it apart from a dimmer that is merely off: light(3,
  // false, 254) further down still reports through out_lvl_switch. It gets no level report.
  EXPECT_EQ(lightsCycle({light(1, true, 254), light(2, false, 0)}),
            (Reports{"sv:out_lvl_switch/ad:l1_0 evt.binary.report bool true",
                     "sv:out_lvl_switch/ad:l1_0 evt.lvl.report int 254",
                     "sv:out_bin_switch/ad:l2_0 evt.binary.report bool false"}));
  EXPECT_EQ(lightsCycle({light(1, true, 254), light(2, false, 0)}), Reports{});
  // After a reconnection the held states stand: only what differs from them is told.
  monitor.Devices().Rebaseline();
  // Light 1 has been switched off at an unchanged 254, so it gives the binary report without a
  // level, and the unchanged light 2 stays silent.
  EXPECT_EQ(lightsCycle({light(1, false, 254), light(2, false, 0)}),
            Reports{"sv:out_lvl_switch/ad:l1_0 evt.binary.report bool false"});
}

// Two consecutive reads of one light and the reports the second one has to give.
struct LightChangeCase {
  const char* name;
  int dimmerMax;
  hue::HueLight before;
  hue::HueLight after;
  Reports expected;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class LightChangeTest : public StateMonitorReportTest,
                        public ::testing::WithParamInterface<LightChangeCase> {};

TEST_P(LightChangeTest, ReportsOnThenLevel) {
  const LightChangeCase& c = GetParam();
  // Set before the first cycle, so that both reads are reported on the same scale. The first cycle
  // just stores the starting state, and its reports are dropped.
  dimmerMax = c.dimmerMax;
  (void)lightsCycle({c.before});
  EXPECT_EQ(lightsCycle({c.after}), c.expected);
}

// Expected reports stand in the order they are sent: on or off, then level, then colour. In "ct"
// mode the map has a temp in kelvin, 1000000 / ct rounded: 250 gives 4000 and 454 gives 2202.6, so
// 2203. In "xy" mode temp is left out, although those lights carry a ct of 366 as well.
const LightChangeCase kLightChanges[] = {
    {"SwitchedOffSameBrightness",
     255,
     light(3, true, 254),
     light(3, false, 254),
     {"sv:out_lvl_switch/ad:l3_0 evt.binary.report bool false"}},
    {"DimmedOnFullScale",
     255,
     light(3, true, 254),
     light(3, true, 128),
     {"sv:out_lvl_switch/ad:l3_0 evt.lvl.report int 128"}},
    {"DimmedOnHundredScale",
     100,
     light(3, true, 1),
     light(3, true, 254),
     {"sv:out_lvl_switch/ad:l3_0 evt.lvl.report int 99"}},
    {"SwitchedOnAndDimmed",
     100,
     light(12, false, 254),
     light(12, true, 128),
     {"sv:out_lvl_switch/ad:l12_0 evt.binary.report bool true",
      "sv:out_lvl_switch/ad:l12_0 evt.lvl.report int 50"}},
    {"ReachableAloneIsSilent", 255, light(3, true, 254, true), light(3, true, 254, false), {}},
    {"ColourSetInTheApp",
     255,
     colourLight(5, 200, "xy", {0.4575f, 0.4099f}, 366),
     colourLight(5, 200, "xy", {0.64f, 0.33f}, 366),
     {R"(sv:color_ctrl/ad:l5_0 evt.color.report int_map {"blue":0,"green":0,"red":255})"}},
    {"BrightnessAloneIsNoColourChange",
     255,
     colourLight(5, 200, "xy", {0.4575f, 0.4099f}, 366),
     colourLight(5, 100, "xy", {0.4575f, 0.4099f}, 366),
     {"sv:out_lvl_switch/ad:l5_0 evt.lvl.report int 100"}},
    {"SceneSetsLevelAndTemperature",
     255,
     colourLight(5, 200, "xy", {0.64f, 0.33f}, 366),
     colourLight(5, 254, "ct", {0.3805f, 0.3768f}, 250),
     {"sv:out_lvl_switch/ad:l5_0 evt.lvl.report int 254",
      R"(sv:color_ctrl/ad:l5_0 evt.color.report int_map {"blue":165,"green":211,"red":255,"temp":4000})"}},
    {"AmbianceWarmer",
     255,
     ambianceLight(2, 254, 250),
     ambianceLight(2, 254, 454),
     {R"(sv:color_ctrl/ad:l2_0 evt.color.report int_map {"blue":47,"green":150,"red":255,"temp":2203})"}},
    {"NothingChanged", 255, light(3, true, 254), light(3, true, 254), {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LightChangeTest, ::testing::ValuesIn(kLightChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateMonitorReportTest, ChangeIsReportedAgainstTheLastStoredLight) {
  (void)lightsCycle({light(3, true, 100)});
  // This report also moves the held level from 100 to 120. Without that, the repeated 120 below
  // would be reported again.
  EXPECT_EQ(lightsCycle({light(3, true, 120)}),
            Reports{"sv:out_lvl_switch/ad:l3_0 evt.lvl.report int 120"});
  EXPECT_EQ(lightsCycle({light(3, true, 120)}), Reports{});
}

// ---------------------------------------------------------------------------------------------
// Task lifecycle without a bridge: the first pause is an hour long.

TEST(StateMonitorTaskTest, DestructorWakesThePauseAndJoins) {
  hue::BridgeSlot slot;
  hue::HueClient client;
  auto monitor =
      std::make_unique<StateMonitor>(nullptr, slot, client, "1",
                                     StateMonitorTimings{.errorPause = std::chrono::hours(1),
                                                         .intervalUnit = std::chrono::hours(1)});
  // The interval is counted in intervalUnit, so 1 means one hour here and the task stays in its
  // pause for the whole test.
  monitor->SetPoolingInterval(1);
  monitor->Start();
  EXPECT_TRUE(monitor->IsRunning());
  monitor->Stop();
  EXPECT_FALSE(monitor->IsRunning());
  monitor->Start();  // the first task is still in its pause and carries on
  EXPECT_TRUE(monitor->IsRunning());
  // If the destructor did not wake the pause, its join would block here for the hour, so a mistake
  // shows as a hanging test and not as a failed check.
  monitor.reset();  // returns at once rather than after the hour
}

// Stop ends the task where a home leaves it: waiting for the next poll, or waiting out the
// pause after a failed one (the bridge away, no session to hand the failure to).
TEST(StateMonitorTaskTest, StopWakesThePauseAndTheTaskEnds) {
  struct Case {
    const char* name;
    bool bridgeAway;  // polls at once and fails; else the next poll is an hour away
  };
  for (const Case c : {Case{"waiting for the next poll", false},
                       Case{"pausing after a failed poll", true}}) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the client and the monitor, so it is destroyed after both. It is built
    // anew for each case, so its request list starts out empty.
    tarvel::testing::FakeHttpTransport transport;
    // The u in the path matches the second member of the bridge below. The failure is set in both
    // cases, but the first one stays in its hour-long wait and does not ask.
    transport.SetFailure("GET", "/api/u/sensors", "connection refused");
    hue::BridgeSlot slot(hue::HueBridge{"127.0.0.1", "u", "001788fffe4a7b01"});
    hue::HueClient client({}, transport);
    // With an intervalUnit of 0 the interval of 1 comes to no wait at all: the task polls at once,
    // fails, and enters the hour of errorPause. Otherwise the wait before the poll is the hour.
    StateMonitor monitor(
        nullptr, slot, client, "1",
        StateMonitorTimings{.errorPause = std::chrono::hours(1),
                            .intervalUnit = c.bridgeAway ? std::chrono::milliseconds(0)
                                                         : std::chrono::hours(1)});
    monitor.SetPoolingInterval(1);
    monitor.Start();
    if (c.bridgeAway) {
      // Without this, Stop could arrive before the poll had been made, and the pause after a
      // failure would go untested.
      ASSERT_TRUE(tarvel::testing::WaitUntil(
          [&] { return !transport.RequestsTo("GET", "/sensors").empty(); }));
    }
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    // Stop clears IsRunning at once, but the task ends on its own thread shortly after, so its end
    // has to be waited for. This also ensures that the Start below meets no old task that could
    // carry on.
    EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return !monitor.TaskActiveForTest(); }));
    // Started again, a new task takes over.
    monitor.Start();
    // The new task is left running. The monitor's destructor ends it at the close of the loop
    // body, before the client, slot and transport go.
    EXPECT_TRUE(monitor.TaskActiveForTest());
    EXPECT_TRUE(monitor.IsRunning());
  }
}

}  // namespace
