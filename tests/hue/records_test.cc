/*
 * Checks how bridge JSON becomes light and sensor records, and how a light state becomes the body
 * sent to the bridge. Reading is lenient: a value of the wrong kind gives a default rather than an
 * error. Writing is sparing: apart from "on", a key appears when its value is set. Both directions
 * of the light state run from tables of cases, whose states are put together by stateOf and small
 * helpers that take a state, change some fields and return it.
 */
#include "hue/records.h"

#include <gtest/gtest.h>

namespace hue {
namespace {

using ojson = nlohmann::ordered_json;

// The id 7 comes from the argument and not from the JSON, so expected lights must carry it too.
HueLight readLightText(const char* text) { return ReadLight(7, ojson::parse(text)); }

struct LightStateCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* state;  // the "state" object as the bridge might send it
  HueLightState expected;
};

// Leaves the presence flags, colormode and transitiontime at their defaults. A reading case that
// expects a flag has to add it through withKeys or withColour, or the comparison fails.
HueLightState stateOf(bool on, uint8_t bri, uint16_t hue, uint8_t sat, std::array<float, 2> xy,
                      uint16_t ct, std::string alert, std::string effect, bool reachable) {
  HueLightState s;
  s.on = on;
  s.bri = bri;
  s.hue = hue;
  s.sat = sat;
  s.xy = xy;
  s.ct = ct;
  s.alert = std::move(alert);
  s.effect = std::move(effect);
  s.reachable = reachable;
  return s;
}

// Which colour forms the record has, and its colour mode.
HueLightState withColour(HueLightState s, bool hasXy, bool hasCt, std::string colormode = "") {
  s.hasXy = hasXy;
  s.hasCt = hasCt;
  s.colormode = std::move(colormode);
  return s;
}

// Whether the record has "bri" and "hue" at all.
HueLightState withKeys(HueLightState s, bool hasBri, bool hasHue) {
  s.hasBri = hasBri;
  s.hasHue = hasHue;
  return s;
}

class LightStateReadTest : public ::testing::TestWithParam<LightStateCase> {};

TEST_P(LightStateReadTest, ReadsWhatMakesSenseAndDefaultsTheRest) {
  const auto& c = GetParam();
  EXPECT_EQ(ReadLightState(ojson::parse(c.state)), c.expected);
}

// Numbers given as text are read, fractions are cut ("153.7" gives 153) and values outside a
// field's range go to its nearest end: bri 300 gives 255, sat -5 gives 0, hue 70000 gives 65535.
// hasHue follows the key, not a usable value: "bright" reads as 0 with the flag set, while a null
// "bri" or "ct" counts as missing. An "xy" array needs two members: ["0.3","x"] gives 0.3 and 0,
// but [0.3] leaves hasXy false. Text fields take numbers and booleans, so 5 becomes "5".
INSTANTIATE_TEST_SUITE_P(
    Lenient, LightStateReadTest,
    ::testing::Values(
        LightStateCase{"FullColourLight",
                       R"({"on":true,"bri":254,"hue":8401,"sat":140,"effect":"none",
                           "xy":[0.4575,0.4099],"ct":366,"alert":"select","reachable":true})",
                       withKeys(withColour(stateOf(true, 254, 8401, 140, {0.4575f, 0.4099f},
                                                   366, "select", "none", true),
                                           true, true),
                                true, true)},
        LightStateCase{"PlugWithoutBri", R"({"on":true,"alert":"select","reachable":true})",
                       stateOf(true, 0, 0, 0, {0, 0}, 0, "select", "", true)},
        LightStateCase{"NumbersAsText", R"({"on":"true","bri":"200","hue":"300","ct":"153.7"})",
                       withKeys(withColour(stateOf(true, 200, 300, 0, {0, 0}, 153, "", "", false),
                                           false, true),
                                true, true)},
        LightStateCase{"OutOfRangeClamped", R"({"bri":300,"sat":-5,"hue":70000,"ct":1e9})",
                       withKeys(withColour(stateOf(false, 255, 65535, 0, {0, 0}, 65535, "", "",
                                                   false),
                                           false, true),
                                true, true)},
        LightStateCase{"FractionsCut", R"({"bri":12.9,"sat":0.5})",
                       withKeys(stateOf(false, 12, 0, 0, {0, 0}, 0, "", "", false), true, false)},
        LightStateCase{"NullsAndWrongKinds",
                       R"({"on":null,"bri":null,"hue":"bright","xy":"red","alert":null,
                           "effect":{},"reachable":[]})",
                       withKeys(stateOf(false, 0, 0, 0, {0, 0}, 0, "", "", false), false, true)},
        LightStateCase{"BoolsFromNumbersAndText", R"({"on":1,"reachable":"FALSE"})",
                       stateOf(true, 0, 0, 0, {0, 0}, 0, "", "", false)},
        LightStateCase{"XyFromTextAndShortArray", R"({"xy":["0.3","x"]})",
                       withColour(stateOf(false, 0, 0, 0, {0.3f, 0}, 0, "", "", false), true,
                                  false)},
        LightStateCase{"XyWithOneMember", R"({"xy":[0.3]})",
                       stateOf(false, 0, 0, 0, {0, 0}, 0, "", "", false)},
        LightStateCase{"NumberAsText", R"({"alert":5,"effect":true})",
                       stateOf(false, 0, 0, 0, {0, 0}, 0, "5", "true", false)},
        LightStateCase{"WhiteAmbianceHasCtButNoXy",
                       R"({"on":true,"bri":254,"ct":366,"alert":"none","colormode":"ct"})",
                       withKeys(withColour(stateOf(true, 254, 0, 0, {0, 0}, 366, "none", "", false),
                                           false, true, "ct"),
                                true, false)},
        LightStateCase{"NullCtAndModeAsNumber", R"({"ct":null,"colormode":5})",
                       withColour(HueLightState{}, false, false, "5")},
        LightStateCase{"NotAnObject", R"(null)", HueLightState{}}),
    [](const auto& info) { return info.param.name; });

// Text fields accept numbers, so 42 and 1.5 become "42" and "1.5", while null and an array give
// the empty string.
TEST(LightReadTest, KeepsTheIdAndReadsTextFieldsLeniently) {
  const HueLight light = readLightText(
      R"({"state":{"on":true},"name":42,"modelid":null,"manufacturername":"Philips",
          "uniqueid":["x"],"swversion":1.5,"productid":"Philips-LTW013-1-GU10CTv1"})");
  EXPECT_EQ(light.id, 7);
  EXPECT_TRUE(light.state.on);
  EXPECT_EQ(light.name, "42");
  EXPECT_EQ(light.modelid, "");
  EXPECT_EQ(light.manufacturername, "Philips");
  EXPECT_EQ(light.uniqueid, "");
  EXPECT_EQ(light.swversion, "1.5");
  EXPECT_EQ(light.productid, "Philips-LTW013-1-GU10CTv1");
}

// Both limits stay 0 when a level on the way down is missing or isn't an object. Each limit is
// read by itself: the text "200" with a null maximum gives 200 and 0. The last row shows that the
// "ct" in the state isn't taken for a range.
TEST(LightReadTest, ColourTemperatureRangeComesFromTheCapabilities) {
  struct Case {
    const char* name;
    const char* record;
    uint16_t min, max;
  };
  const Case cases[] = {
      {"range", R"({"capabilities":{"control":{"ct":{"min":153,"max":454}}}})", 153, 454},
      {"text", R"({"capabilities":{"control":{"ct":{"min":"200","max":null}}}})", 200, 0},
      {"no ct", R"({"capabilities":{"control":{}}})", 0, 0},
      {"control not an object", R"({"capabilities":{"control":[1]}})", 0, 0},
      {"no capabilities", R"({"state":{"ct":366}})", 0, 0},
  };
  for (const auto& c : cases) {
    const HueLight light = readLightText(c.record);
    EXPECT_EQ(light.ctMin, c.min) << c.name;
    EXPECT_EQ(light.ctMax, c.max) << c.name;
  }
}

// Whether the record or just its "state" is a bare string, the result must equal a default light
// apart from the id.
TEST(LightReadTest, RecordThatIsNoObjectIsTheEmptyLight) {
  HueLight expected;
  expected.id = 7;
  EXPECT_EQ(readLightText("\"gone\""), expected);
  EXPECT_EQ(readLightText(R"({"state":"off"})"), expected);
}

// Null, an array and a missing key each become an object, so code that looks up keys needn't check
// the kind first.
TEST(SensorReadTest, StateAndConfigAreAlwaysObjects) {
  const HueSensor sensor = ReadSensor(
      30, ojson::parse(R"({"state":null,"config":[1],"name":"x","type":"ZLLPresence"})"));
  EXPECT_EQ(sensor.id, 30);
  EXPECT_TRUE(sensor.state.is_object());
  EXPECT_TRUE(sensor.state.empty());
  EXPECT_TRUE(sensor.config.is_object());
  EXPECT_EQ(sensor.type, "ZLLPresence");
  EXPECT_TRUE(ReadSensor(1, ojson()).state.is_object());
}

// Unlike the light's fields, nulls inside these objects aren't turned into defaults. at() would
// throw if the key had been dropped.
TEST(SensorReadTest, KeepsNullsInsideStateAndConfig) {
  const HueSensor sensor = ReadSensor(
      32, ojson::parse(R"({"state":{"lightlevel":null,"lastupdated":"none"},
                             "config":{"battery":null,"on":false}})"));
  EXPECT_TRUE(sensor.state.at("lightlevel").is_null());
  EXPECT_EQ(sensor.state.at("lastupdated"), "none");
  EXPECT_TRUE(sensor.config.at("battery").is_null());
}

struct BodyCase {
  const char* name;
  HueLightState state;
  const char* body;
};

class StateBodyTest : public ::testing::TestWithParam<BodyCase> {};

// The dumped text is compared, so the order of the keys counts as well as their values.
TEST_P(StateBodyTest, SendsOnAlwaysAndOtherKeysOnlyWhenSet) {
  EXPECT_EQ(StateBody(GetParam().state).dump(), GetParam().body);
}

HueLightState withTransition(HueLightState s, uint16_t t) {
  s.transitiontime = t;
  return s;
}

// Zero and empty text mean "not set": on with bri 0 sends no "bri". These states leave hasBri and
// the other flags false, so the values decide. Coordinates {0, 0} leave "xy" out, while {0.0, 0.5}
// is sent. The float 0.64f is really about 0.63999999, yet the body must show 0.64, so widening it
// to double isn't enough. "transitiontime" may go with a light being turned off.
INSTANTIATE_TEST_SUITE_P(
    Rule, StateBodyTest,
    ::testing::Values(
        BodyCase{"OffOnly", HueLightState{}, R"({"on":false})"},
        BodyCase{"OnWithZeroBriNotSent", stateOf(true, 0, 0, 0, {0, 0}, 0, "", "", true),
                 R"({"on":true})"},
        BodyCase{"ReachableNeverSent", stateOf(false, 0, 0, 0, {0, 0}, 0, "", "", true),
                 R"({"on":false})"},
        BodyCase{"Brightness", stateOf(true, 127, 0, 0, {0, 0}, 0, "", "", false),
                 R"({"on":true,"bri":127})"},
        BodyCase{"OffWithTransition",
                 withTransition(stateOf(false, 0, 0, 0, {0, 0}, 0, "", "", false), 20),
                 R"({"on":false,"transitiontime":20})"},
        BodyCase{"XyAsShortFloats", stateOf(true, 0, 0, 0, {0.64f, 0.33f}, 0, "", "", false),
                 R"({"on":true,"xy":[0.64,0.33]})"},
        BodyCase{"XyWithOneZeroCoordinate", stateOf(true, 0, 0, 0, {0.0f, 0.5f}, 0, "", "", false),
                 R"({"on":true,"xy":[0.0,0.5]})"},
        BodyCase{"Everything",
                 withTransition(stateOf(true, 1, 2, 3, {0.1f, 0.2f}, 153, "select", "colorloop",
                                        true),
                                4),
                 R"({"on":true,"bri":1,"hue":2,"sat":3,"xy":[0.1,0.2],"ct":153,)"
                 R"("alert":"select","effect":"colorloop","transitiontime":4})"}),
    [](const auto& info) { return info.param.name; });

// The brackets stay even when the address is empty.
TEST(BridgeErrorTest, FormatsTypeAddressAndDescription) {
  EXPECT_EQ(FormatBridgeError({101, "", "link button not pressed"}),
            "ERROR 101 []: \"link button not pressed\"");
  EXPECT_EQ(FormatBridgeError({1, "/lights", "unauthorized user"}),
            "ERROR 1 [/lights]: \"unauthorized user\"");
}

}  // namespace
}  // namespace hue
