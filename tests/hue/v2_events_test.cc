/*
 * Checks the translation of event messages into the actions a poller takes: report a button code,
 * or read one sensor, light or group record. ReadV2Buttons turns the button list into a map from
 * button id to control and sensor number, and TranslateV2Events looks events up in that map and in
 * the known devices. A sensor not known yet is named in the result, and an unknown button becomes
 * an action of its own; once the list has been read again, TranslateButtonEvent settles that
 * button. Recorded messages come from test data files, the edge cases from tables.
 */
#include "hue/v2_events.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace hue {
namespace {

std::string sample(const std::string& file) {
  std::ifstream in(std::string(TARVEL_TESTDATA_DIR) + "/v2/" + file);
  std::stringstream text;
  text << in.rdbuf();
  // A missing file leaves the text empty, which is reported here by file name. ASSERT can't be
  // used in a function that returns a value.
  EXPECT_FALSE(text.str().empty()) << file;
  return text.str();
}

V2Action buttonEvent(int sensor, int code) { return V2Action::ButtonEvent(sensor, code); }
V2Action readSensor(int sensor) { return V2Action::ReadSensor(sensor); }
V2Action readLight(int light) { return V2Action::ReadLight(light); }

// The installation the recorded messages came from, as the poller would know it: sensor 13 a
// dimmer switch, 118 a tap switch, 94/96/108 the parts of motion sensors, 120 a Friends of
// Hue switch (whose codes are not translated), light 7.
const V1Devices kDevices{
    .sensors = {{13, {"ZLLSwitch", "RWL021"}},
                {118, {"ZGPSwitch", "ZGPSWITCH"}},
                {120, {"ZGPSwitch", "FOHSWITCH"}},
                {94, {"ZLLPresence", "SML001"}},
                {96, {"ZLLTemperature", "SML001"}},
                {108, {"ZLLLightLevel", "SML001"}}},
    .lights = {7},
    .groups = {3}};

// Keyed by the v2 button id; sensorId is the number after "/sensors/" in the v1 path. controlId
// picks the button on the device, so presses and releases of sensor 13's entry give codes from
// 2000 up.
const V2ButtonMap kButtons{
    {"459cabd7-7ff0-424f-b179-604e7cc6146d", {.controlId = 2, .sensorId = 13}},
    {"cbfb0e8d-31ad-48f2-a7f8-51cf6f0d7f00", {.controlId = 1, .sensorId = 118}},
    {"a1b2c3d4-0000-4000-8000-000000000120", {.controlId = 3, .sensorId = 120}},
};

// Events for devices not read yet name them, so the caller reads them and translates again.
TEST(V2EventsTest, EventsOfDevicesNotReadYetNameThem) {
  const V1Devices none;
  const V2Translation button =
      TranslateV2Events(sample("event-button-rnd7-2022.json"), kButtons, none);
  EXPECT_TRUE(button.actions.empty());
  EXPECT_EQ(button.unknownSensors, std::vector<int>{118});
  const V2Translation motion =
      TranslateV2Events(sample("event-motion-rnd7-2022.json"), kButtons, none);
  EXPECT_EQ(motion.unknownSensors, std::vector<int>{94});
  EXPECT_TRUE(TranslateV2Events(sample("event-motion-rnd7-2022.json"), kButtons, kDevices)
                  .unknownSensors.empty());
}

struct SampleCase {
  const char* file;
  std::vector<V2Action> actions;
};

// Control 2 of dimmer 13 gives 2000 on its first press, and control 1 of tap 118 gives 34. Motion,
// temperature and light level put no value into the action; they just cause the sensor's record to
// be read.
TEST(V2EventsTest, RecordedMessagesGiveThePollersActions) {
  const SampleCase cases[] = {
      {"event-button-report-mmm-huecontrol-2025.json", {buttonEvent(13, 2000)}},
      {"event-button-rnd7-2022.json", {buttonEvent(118, 34)}},
      {"event-motion-rnd7-2022.json", {readSensor(94)}},
      {"event-temperature-rnd7-2022.json", {readSensor(96)}},
      {"event-light-level-rnd7-2022.json", {readSensor(108)}},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.file);
    const V2Translation t = TranslateV2Events(sample(c.file), kButtons, kDevices);
    EXPECT_EQ(t.actions, c.actions);
    EXPECT_TRUE(t.skipped.empty());
  }
}

struct CodeCase {
  const char* name;
  V1SensorKind sensor;
  int controlId;
  const char* event;
  // With an outcome other than kCode, the expected code is 0.
  V1ButtonCode::Outcome outcome;
  int code;
};

// A dimmer code is the control number times 1000 plus a digit for the event: 0 for initial_press,
// 1 for repeat or long_press, 2 for a short or double short release, 3 for long_release. Control 4
// with short_release so gives 4002. A tap has the fixed codes 34, 16, 17 and 18 for buttons 1 to
// 4, on the press alone. kNoV1Change marks an event without a code on a device that is understood;
// kUnknownDevice marks a control number out of range or a model without a rule.
TEST(V2EventsTest, ButtonEventsBecomeTheV1Codes) {
  const V1SensorKind dimmer{"ZLLSwitch", "RWL021"};
  const V1SensorKind tap{"ZGPSwitch", "ZGPSWITCH"};
  const CodeCase cases[] = {
      {"DimmerPress", dimmer, 1, "initial_press", V1ButtonCode::kCode, 1000},
      {"DimmerRepeat", dimmer, 2, "repeat", V1ButtonCode::kCode, 2001},
      {"DimmerLongPress", dimmer, 3, "long_press", V1ButtonCode::kCode, 3001},
      {"DimmerShortRelease", dimmer, 4, "short_release", V1ButtonCode::kCode, 4002},
      {"DimmerDoubleRelease", dimmer, 1, "double_short_release", V1ButtonCode::kCode, 1002},
      {"DimmerLongRelease", dimmer, 4, "long_release", V1ButtonCode::kCode, 4003},
      {"DimmerUnknownEvent", dimmer, 1, "triple_tap", V1ButtonCode::kNoV1Change, 0},
      {"DimmerBadControlId", dimmer, 0, "initial_press", V1ButtonCode::kUnknownDevice, 0},
      {"TapButton1", tap, 1, "initial_press", V1ButtonCode::kCode, 34},
      {"TapButton2", tap, 2, "initial_press", V1ButtonCode::kCode, 16},
      {"TapButton3", tap, 3, "initial_press", V1ButtonCode::kCode, 17},
      {"TapButton4", tap, 4, "initial_press", V1ButtonCode::kCode, 18},
      {"TapReleaseLeavesRecord", tap, 1, "short_release", V1ButtonCode::kNoV1Change, 0},
      {"TapButton5", tap, 5, "initial_press", V1ButtonCode::kUnknownDevice, 0},
      {"FriendsOfHue", {"ZGPSwitch", "FOHSWITCH"}, 1, "initial_press",
       V1ButtonCode::kUnknownDevice, 0},
      {"OtherType", {"ZLLRelativeRotary", "Z3-1BRL"}, 1, "initial_press",
       V1ButtonCode::kUnknownDevice, 0},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const V1ButtonCode code = V1ButtonEvent(c.sensor, c.controlId, c.event);
    EXPECT_EQ(code.outcome, c.outcome);
    EXPECT_EQ(code.code, c.code);
  }
}

struct TranslateCase {
  const char* name;
  const char* data;
  std::vector<V2Action> actions;
  size_t skipped;
};

// A message that isn't a list counts as one skip, while inside a data list each unusable entry
// counts separately, so 5, "x" and null give 3. Reads of the same light or group are merged,
// because one read covers both changes. Button events are not merged, since each stands for
// itself: two updates give 2000, 2002 and 2000 in order. An event in button_report wins over
// last_event, so long_release gives 2003.
TEST(V2EventsTest, TranslatesOrSkipsEachResource) {
  // Sensor 5, light 8 and group 1 aren't in kDevices, which is what makes their rows skips; adding
  // them there would change the results. For a light, "on", "dimming", "color" and
  // "color_temperature" lead to a read and "dynamics" doesn't; for a group, "on" and "dimming" do
  // and "alert" doesn't.
  const TranslateCase cases[] = {
      {"NotJson", R"([{"type":"update","data":[)", {}, 1},
      {"NotAList", R"({"type":"update"})", {}, 1},
      {"EmptyList", "[]", {}, 0},
      {"AddEventIgnored",
       R"([{"type":"add","data":[{"type":"motion","id_v1":"/sensors/94","motion":{"motion":true}}]}])",
       {}, 1},
      {"EventWithoutData", R"([{"type":"update"}])", {}, 1},
      {"MissingIdV1", R"([{"type":"update","data":[{"type":"motion","motion":{"motion":true}}]}])",
       {}, 1},
      {"UnknownGroupWaitsForThePoll",
       R"([{"type":"update","data":[{"type":"grouped_light","id_v1":"/groups/1","on":{"on":true}}]}])",
       {}, 1},
      {"GroupOnAndDimmingReadOnce",
       R"([{"type":"update","data":[{"type":"grouped_light","id_v1":"/groups/3","on":{"on":false}},
           {"type":"grouped_light","id_v1":"/groups/3","dimming":{"brightness":20.0}}]}])",
       {V2Action::ReadGroup(3)}, 0},
      {"GroupColourNotReported",
       R"([{"type":"update","data":[{"type":"grouped_light","id_v1":"/groups/3","alert":{}}]}])",
       {}, 1},
      {"GroupedLightOfNoGroup",
       R"([{"type":"update","data":[{"type":"grouped_light","id_v1":"/lights/7","on":{"on":true}}]}])",
       {}, 1},
      {"UnknownSensor",
       R"([{"type":"update","data":[{"type":"motion","id_v1":"/sensors/5","motion":{"motion":true}}]}])",
       {}, 1},
      {"UnknownType",
       R"([{"type":"update","data":[{"type":"zigbee_connectivity","id_v1":"/sensors/94","status":"connected"}]}])",
       {}, 1},
      {"ResourceNotAnObject", R"([{"type":"update","data":[5, "x", null]}])", {}, 3},
      {"BatteryReadsTheRecord",
       R"([{"type":"update","data":[{"type":"device_power","id_v1":"/sensors/94","power_state":{"battery_level":80}}]}])",
       {readSensor(94)}, 0},
      {"LightOnAndDimmingReadOnce",
       R"([{"type":"update","data":[{"type":"light","id_v1":"/lights/7","on":{"on":true}},
           {"type":"light","id_v1":"/lights/7","dimming":{"brightness":41.5}}]}])",
       {readLight(7)}, 0},
      {"LightColourReadsTheRecord",
       R"([{"type":"update","data":[{"type":"light","id_v1":"/lights/7","color":{"xy":{"x":0.3,"y":0.3}}}]}])",
       {readLight(7)}, 0},
      {"LightTemperatureReadsTheRecord",
       R"([{"type":"update","data":[{"type":"light","id_v1":"/lights/7","color_temperature":{"mirek":250,"mirek_valid":true}}]}])",
       {readLight(7)}, 0},
      {"LightOtherChangeNotReported",
       R"([{"type":"update","data":[{"type":"light","id_v1":"/lights/7","dynamics":{"speed":0.5}}]}])",
       {}, 1},
      {"UnknownLight",
       R"([{"type":"update","data":[{"type":"light","id_v1":"/lights/8","on":{"on":true}}]}])",
       {}, 1},
      {"TwoPressesInOneMessage",
       R"([{"type":"update","data":[
           {"type":"button","id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13","button":{"last_event":"initial_press"}},
           {"type":"button","id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13","button":{"last_event":"short_release"}}]},
          {"type":"update","data":[
           {"type":"button","id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13","button":{"last_event":"initial_press"}}]}])",
       {buttonEvent(13, 2000), buttonEvent(13, 2002), buttonEvent(13, 2000)}, 0},
      {"ButtonReportWins",
       R"([{"type":"update","data":[{"type":"button","id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13",
           "button":{"last_event":"initial_press","button_report":{"event":"long_release","updated":"2025-01-29T15:02:26.991Z"}}}]}])",
       {buttonEvent(13, 2003)}, 0},
      {"ButtonWithoutEvent",
       R"([{"type":"update","data":[{"type":"button","id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13","button":{}}]}])",
       {}, 1},
      {"TapReleaseHasNoV1Code",
       R"([{"type":"update","data":[{"type":"button","id":"cbfb0e8d-31ad-48f2-a7f8-51cf6f0d7f00","id_v1":"/sensors/118","button":{"last_event":"short_release"}}]}])",
       {}, 1},
      {"UntranslatedSwitchReadsTheRecord",
       R"([{"type":"update","data":[{"type":"button","id":"a1b2c3d4-0000-4000-8000-000000000120","id_v1":"/sensors/120","button":{"last_event":"initial_press"}}]}])",
       {readSensor(120)}, 0},
      {"UnknownButtonAsksForTheList",
       R"([{"type":"update","data":[{"type":"button","id":"new-button","id_v1":"/sensors/13","button":{"last_event":"repeat"}}]}])",
       {V2Action::UnknownButton(13, "new-button", "repeat")},
       0},
  };
  for (const TranslateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const V2Translation t = TranslateV2Events(c.data, kButtons, kDevices);
    // The order of actions counts; for skipped entries only the number is compared.
    EXPECT_EQ(t.actions, c.actions);
    EXPECT_EQ(t.skipped.size(), c.skipped);
  }
}

// After an unknown button the caller reads the list again: a button now listed is translated;
// one still missing falls back to reading the sensor record.
TEST(V2EventsTest, UnknownButtonResolvesAfterTheListIsReadAgain) {
  V2ButtonMap buttons = kButtons;
  // Control 4 with "repeat" gives 4 * 1000 + 1 = 4001 below.
  buttons["new-button"] = {.controlId = 4, .sensorId = 13};
  EXPECT_EQ(TranslateButtonEvent("new-button", 13, "repeat", buttons, kDevices).actions,
            std::vector<V2Action>{buttonEvent(13, 4001)});
  EXPECT_EQ(TranslateButtonEvent("other", 13, "repeat", buttons, kDevices).actions,
            std::vector<V2Action>{readSensor(13)});
  // Sensor 99 isn't in kDevices, so there is no action even though the button itself is listed.
  EXPECT_TRUE(TranslateButtonEvent("new-button", 99, "repeat", buttons, kDevices).actions.empty());
}

TEST(V2EventsTest, ReadsTheButtonList) {
  // Two of the seven entries are kept. A button needs an id and a numeric control_id other than 0,
  // which drops the one without metadata, the text "2", the 0, the one without an id and the bare
  // 7. A missing "id_v1" is allowed and gives sensorId 0, as for "b".
  const auto buttons = ReadV2Buttons(R"({"errors":[],"data":[
      {"id":"459cabd7-7ff0-424f-b179-604e7cc6146d","id_v1":"/sensors/13",
       "owner":{"rid":"d2fe3dbc-3add-4a34-ba93-76e2d0fb11de","rtype":"device"},
       "metadata":{"control_id":1},"button":{"last_event":"short_release"},"type":"button"},
      {"id":"b","metadata":{"control_id":4},"type":"button"},
      {"id":"no-metadata","id_v1":"/sensors/13","type":"button"},
      {"id":"text-control","metadata":{"control_id":"2"},"type":"button"},
      {"id":"zero-control","metadata":{"control_id":0},"type":"button"},
      {"metadata":{"control_id":2},"type":"button"}, 7]})");
  ASSERT_TRUE(buttons.has_value()) << buttons.error().text;
  EXPECT_EQ(*buttons, (V2ButtonMap{{"459cabd7-7ff0-424f-b179-604e7cc6146d", {1, 13}},
                                   {"b", {4, 0}}}));
}

TEST(V2EventsTest, ButtonListRefusalsAreErrors) {
  // An entry in "errors" refuses the list even when "data" is there, and an empty "errors" doesn't
  // make up for missing "data". The last two bodies aren't JSON and aren't an object.
  const char* refusals[] = {
      R"({"errors":[{"description":"unauthorized user"}],"data":[]})",
      R"({"errors":[]})",
      "not json",
      "[]",
  };
  for (const char* body : refusals) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ReadV2Buttons(body).has_value());
  }
  // The bridge's own description has to reach the error text.
  EXPECT_EQ(ReadV2Buttons(R"({"errors":[{"description":"unauthorized user"}],"data":[]})")
                .error()
                .text,
            "button list refused: unauthorized user");
}

// The whole path must be a slash, the given kind, a slash and a number. A different kind, no
// digits, more text after the number, or another character in place of the second slash gives no
// result.
TEST(V2EventsTest, ReadsV1Numbers) {
  EXPECT_EQ(V1Number("/sensors/13", "sensors"), 13);
  EXPECT_EQ(V1Number("/lights/7", "lights"), 7);
  EXPECT_FALSE(V1Number("/lights/7", "sensors"));
  EXPECT_FALSE(V1Number("/sensors/", "sensors"));
  EXPECT_FALSE(V1Number("/sensors/1/x", "sensors"));
  EXPECT_FALSE(V1Number("/sensorsx1", "sensors"));
  EXPECT_FALSE(V1Number("", "sensors"));
}

}  // namespace
}  // namespace hue
