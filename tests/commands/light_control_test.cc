/*
 * Follows light and room commands from the bus to the bridge and back: the JSON body sent by PUT,
 * and the report published once the bridge has accepted it. The first tests call the conversions
 * for levels, fade times and colours on their own. The later ones send whole commands through the
 * router fixture and compare request bodies, reports and log lines. Requests, published messages
 * and logs gather in the fixture, so loops clear whatever they are about to count. Room tests must
 * load groups and scenes and call ReadUnknown before a room address can be used.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "src/commands/from_tesk.h"
#include "tests/commands/router_fixture.h"

namespace tarvel::router::testing {
namespace {

// The level is held first and scaled second, because both results depend on it: the report gives
// the held level, the bridge gets the brightness. In 100 mode the numbers fit level * 255 / 100,
// cut to a whole number and held at 254: 50 gives 127.5 and so 127, 1 gives 2, 100 gives 255 and
// so 254. In 255 mode a level passes through unscaled and ends at 254.
TEST(LevelScaleTest, LevelsAreHeldInsideTheScaleBeforeTheyBecomeBrightness) {
  struct Case {
    int mode;
    int64_t level;
    int brightness;
    int64_t reported;
  };
  const Case cases[] = {
      {100, 100, 254, 100}, {100, 150, 254, 100}, {100, 50, 127, 50},    {100, 1, 2, 1},
      {100, 0, 0, 0},       {100, -10, 0, 0},     {255, 200, 200, 200},  {255, 0, 0, 0},
      {255, 255, 254, 254}, {255, 300, 254, 254}, {255, -10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " mode, level " + std::to_string(c.level));
    EXPECT_EQ(ClampedLevel(c.level, c.mode), c.reported);
    EXPECT_EQ(BrightnessFromLevel(ClampedLevel(c.level, c.mode), c.mode), c.brightness);
  }
}

// The result is 16 bits wide, so an unchecked 70000 would wrap to 4464 and -1 to 65535. A number
// past either end goes to that end even when it has too many digits for any integer type: the long
// positive text gives 65535, the long negative one 0. Text that is no number gives 0. ParseDecimal
// returns no value for both overflow and bad text, so its result alone cannot tell these cases
// apart.
TEST(TransitionTimeTest, DurationOutOfRangeIsNoLongFade) {
  struct Case {
    std::optional<tesk::Props> props;
    uint16_t expected;  // 0: no transitiontime is sent
  };
  const auto duration = [](const char* text) { return tesk::Props{{"duration", text}}; };
  const Case cases[] = {
      {std::nullopt, 0},
      {tesk::Props{}, 0},
      {duration("20"), 20},
      {duration("+20"), 20},
      {duration("65535"), 65535},
      {duration("65536"), 65535},
      {duration("70000"), 65535},
      {duration("99999999999999999999999"), 65535},
      {duration("-1"), 0},
      {duration("-300"), 0},
      {duration("-99999999999999999999999"), 0},
      {duration("+-1"), 0},
      {duration("2s"), 0},
      {duration("1.5"), 0},
      {duration("NaN"), 0},
      {duration(""), 0},
      {tesk::Props{{"Duration", "20"}}, 0},
  };
  for (const auto& c : cases) {
    // The emptiness check comes first because begin() of an empty map must not be dereferenced.
    SCOPED_TRACE(c.props && !c.props->empty() ? c.props->begin()->second : "no duration");
    EXPECT_EQ(TransitionTimeFromProps(c.props), c.expected);
  }
}

// The xy pair holds only ratios of the colour's parts, so grey, with three equal components, lands
// on the same point as white. Black has no light at all and its ratios would be 0 divided by 0,
// which is why the D65 white point is expected for it.
TEST(ColorConversionTest, SrgbColoursGiveTheirCieXy) {
  struct Case {
    const char* name;
    int64_t r, g, b;
    float x, y;
  };
  const Case cases[] = {
      {"red", 255, 0, 0, 0.6400f, 0.3300f},     {"green", 0, 255, 0, 0.3000f, 0.6000f},
      {"blue", 0, 0, 255, 0.1500f, 0.0600f},    {"white", 255, 255, 255, 0.3127f, 0.3290f},
      {"black is D65", 0, 0, 0, 0.3127f, 0.3290f}, {"grey", 128, 128, 128, 0.3127f, 0.3290f},
  };
  for (const auto& c : cases) {
    const auto xy = XyFromRgb(c.r, c.g, c.b);
    EXPECT_NEAR(xy[0], c.x, 2e-4) << c.name;
    EXPECT_NEAR(xy[1], c.y, 2e-4) << c.name;
  }
  // Out-of-range components are converted, not clamped, and still give finite values.
  const auto odd = XyFromRgb(300, -20, 10);
  // A negative component raised to a fractional power would be NaN, and one such value would spoil
  // both coordinates; isfinite rejects NaN as well as infinity.
  EXPECT_TRUE(std::isfinite(odd[0]) && std::isfinite(odd[1]));
}

using LightControlTest = RouterTest;

// Each level is rounded, then held, then scaled, and the report shows it before scaling. In 100
// mode 50.5 rounds to 51, which is reported, while the bridge gets 51 * 255 / 100 = 130.05, cut to
// 130. A level that ends as 0, such as 0.4 or -10, sends only "on": false, without a "bri" of 0.
TEST_F(LightControlTest, LevelCommandsReachTheBridgeClampedAndScaledAndAreReported) {
  struct Case {
    const char* mode;
    nlohmann::json level;
    nlohmann::json body;
    int reported;
  };
  const Case cases[] = {
      {"100", 50, {{"on", true}, {"bri", 127}}, 50},
      {"100", 100, {{"on", true}, {"bri", 254}}, 100},
      {"100", 150, {{"on", true}, {"bri", 254}}, 100},
      {"100", 1, {{"on", true}, {"bri", 2}}, 1},
      {"100", 0, {{"on", false}}, 0},    // level 0 is off
      {"100", -10, {{"on", false}}, 0},  // not 231, almost full
      {"255", 200, {{"on", true}, {"bri", 200}}, 200},
      {"255", 300, {{"on", true}, {"bri", 254}}, 254},  // not 44
      {"255", -10, {{"on", false}}, 0},
      {"100", 0.4, {{"on", false}}, 0},
      {"100", 50.4, {{"on", true}, {"bri", 127}}, 50},  // a fraction is rounded
      {"100", 50.5, {{"on", true}, {"bri", 130}}, 51},
      {"100", 99.7, {{"on", true}, {"bri", 254}}, 100},
      {"255", 199.5, {{"on", true}, {"bri", 200}}, 200},
  };
  const std::string topic = DeviceEvt("out_lvl_switch", "l3_0");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " mode, level " + c.level.dump());
    // The mode decides how the same number is read, so it must be in force before the command is
    // sent: 200 is a brightness in 255 mode but far above the top in 100 mode.
    configs->ApplyDimmerRangeMode(c.mode);
    // A fractional level comes as "int" (read as 0 by the bus reader) or as "float".
    for (const char* valueType : {"int", "float"}) {
      SCOPED_TRACE(valueType);
      http.ClearRequests();
      ClearPublished();
      Send(DeviceCmd("out_lvl_switch", "l3_0"),
           Command("cmd.lvl.set", "out_lvl_switch", valueType, c.level, "lvl-1"));
      // Comparing the whole list also proves that a single PUT was made, with no extra keys in its
      // body.
      EXPECT_EQ(StateBodies(3), std::vector<nlohmann::json>{c.body});
      const auto reports = PublishedOn(topic);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["type"], "evt.lvl.report");
      EXPECT_EQ(reports[0]["serv"], "out_lvl_switch");
      EXPECT_EQ(reports[0]["val_t"], "int");
      EXPECT_EQ(reports[0]["val"], c.reported);
      EXPECT_EQ(reports[0]["corid"], "lvl-1");
    }
  }
}

TEST_F(LightControlTest, CutOffLevelCommandChangesNothing) {
  // "val":255 cut after two digits would otherwise dim the light to 25.
  SendRaw(DeviceCmd("out_lvl_switch", "l3_0"),
          R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":25)");
  // Stricter than asking for no PUT: the light is not even looked up, since the payload fails to
  // parse before any field is used.
  EXPECT_TRUE(http.Requests().empty());
  EXPECT_TRUE(Published().empty());
}

// A duration that comes out as 0 leaves "transitiontime" out of the body rather than sending 0, so
// -1, -300 and "soon" give the same body as no duration. Larger values are held at 65535. The
// switch itself is carried out in each case, because a bad duration does not make the command
// invalid.
TEST_F(LightControlTest, SwitchCommandsSendOnOffAndTransitionTime) {
  struct Case {
    const char* name;
    nlohmann::json val;
    nlohmann::json props;
    nlohmann::json body;
    bool reported;
  };
  const Case cases[] = {
      {"off with duration", false, {{"duration", "20"}}, {{"on", false}, {"transitiontime", 20}},
       false},
      {"on", true, nullptr, {{"on", true}}, true},
      // Out of range: no 1.8-hour fade for a negative number, the longest fade past it.
      {"duration -1", false, {{"duration", "-1"}}, {{"on", false}}, false},
      {"duration -300", false, {{"duration", "-300"}}, {{"on", false}}, false},
      {"duration 70000", false, {{"duration", "70000"}}, {{"on", false}, {"transitiontime", 65535}},
       false},
      {"duration 65535", false, {{"duration", "65535"}}, {{"on", false}, {"transitiontime", 65535}},
       false},
      {"duration not a number", true, {{"duration", "soon"}}, {{"on", true}}, true},
  };
  const std::string topic = DeviceEvt("out_lvl_switch", "l2_0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.ClearRequests();
    ClearPublished();
    auto request = Command("cmd.binary.set", "out_lvl_switch", "bool", c.val, "sw-1");
    request["props"] = c.props;
    Send(DeviceCmd("out_lvl_switch", "l2_0"), request);
    EXPECT_EQ(StateBodies(2), std::vector<nlohmann::json>{c.body});
    const auto reports = PublishedOn(topic);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "evt.binary.report");
    EXPECT_EQ(reports[0]["val"], c.reported);
    EXPECT_EQ(reports[0]["corid"], "sw-1");
    // The duration belongs to the request and is not echoed in the report.
    EXPECT_TRUE(reports[0]["props"].is_null());
  }
}

// Both the declared type and the value must fit. When "val_t" is wrong, the log names that
// declared type, so an int for a switch is logged as "int". When "val_t" fits but the value does
// not, the log names the JSON type found: a 1 declared as bool is logged as "number". A missing
// value is logged as "none" and an explicit null as "null".
TEST_F(LightControlTest, ValuesOfTheWrongTypeReachNoBridgeAndAreLoggedOnce) {
  struct Case {
    const char* type;
    const char* payload;  // "val_t" and "val"
    const char* line;
  };
  const Case cases[] = {
      {"cmd.binary.set", R"("val_t":"bool","val":"yes")", "a value of type string is not a bool"},
      {"cmd.binary.set", R"("val_t":"string","val":"true")",
       "a value of type string is not a bool"},
      {"cmd.binary.set", R"("val_t":"bool","val":1)", "a value of type number is not a bool"},
      {"cmd.binary.set", R"("val_t":"int","val":1)", "a value of type int is not a bool"},
      {"cmd.binary.set", R"("val_t":"bool")", "a value of type none is not a bool"},
      {"cmd.lvl.set", R"("val_t":"int","val":"abc")", "a value of type string is not a number"},
      {"cmd.lvl.set", R"("val_t":"string","val":"50")", "a value of type string is not a number"},
      {"cmd.lvl.set", R"("val_t":"int","val":true)", "a value of type bool is not a number"},
      {"cmd.lvl.set", R"("val_t":"int","val":null)", "a value of type null is not a number"},
      {"cmd.lvl.set", R"("val_t":"bool","val":true)", "a value of type bool is not a number"},
      {"cmd.lvl.set", R"("val_t":"int_map","val":{"a":1})",
       "a value of type int_map is not a number"},
  };
  const std::string topic = DeviceCmd("out_lvl_switch", "l3_0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Only the log is cleared for each case. Requests and published messages must stay empty
    // throughout, so anything left by an earlier case would still be noticed.
    logs->Clear();
    SendRaw(topic, std::string(R"({"type":")") + c.type + R"(","serv":"out_lvl_switch",)" +
                       c.payload + R"(,"uid":"bad-1"})");
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(Published().empty());
    EXPECT_EQ(logs->Count(std::string("Ignored ") + c.type + " on " + topic + ": " + c.line), 1u);
  }
}

// The same error answers both the switch and the level command. The two PUT bodies show that each
// command did reach the bridge, so the missing reports come from its refusal and not from an
// earlier drop.
TEST_F(LightControlTest, RefusedSwitchIsNotReported) {
  http.SetAnswer(
      "PUT", BridgePath("/lights/2/state"),
      R"([{"error":{"type":201,"address":"/lights/2/state/on","description":"parameter, on, is not modifiable. Device is set to off."}}])");
  Send(DeviceCmd("out_lvl_switch", "l2_0"),
       Command("cmd.binary.set", "out_lvl_switch", "bool", true));
  Send(DeviceCmd("out_lvl_switch", "l2_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", 40));
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(StateBodies(2).size(), 2u);
}

// Hue is held to 0..65535 and saturation to 0..255, and saturation is then cut to 254 for the
// bridge alone. A saturation of 300 is therefore reported as 255 but sent as 254. Zero is a real
// value for both and must not be taken as missing. When hue and saturation are present, red, green
// and blue in the same map have no effect.
TEST_F(LightControlTest, HueAndSaturationAreSentClampedInOneRequest) {
  struct Case {
    const char* name;
    nlohmann::json val;
    nlohmann::json hue;
    nlohmann::json sat;          // held on the hub's scale, and reported
    nlohmann::json satSent;      // the bridge's saturation ends at 254
  };
  const Case cases[] = {
      {"red: hue 0 is sent", {{"hue", 0}, {"sat", 254}}, 0, 254, 254},
      {"saturation 0 is sent", {{"hue", 1000}, {"sat", 0}}, 1000, 0, 0},
      {"too large, and rgb ignored",
       {{"hue", 70000}, {"sat", 300}, {"red", 255}, {"green", 0}, {"blue", 0}},
       65535,
       255,
       254},
      {"negative", {{"hue", -5}, {"sat", -1}}, 0, 0, 0},
      {"fractions rounded", {{"hue", 99.6}, {"sat", 10.2}}, 100, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.ClearRequests();
    ClearPublished();
    Send(DeviceCmd("color_ctrl", "l1_0"),
         Command("cmd.color.set", "color_ctrl", "int_map", c.val, "hs-1"));
    EXPECT_EQ(StateBodies(1),
              (std::vector<nlohmann::json>{{{"on", true}, {"hue", c.hue}, {"sat", c.satSent}}}));
    // Reported as held, once the bridge took it.
    const auto reports = PublishedOn(DeviceEvt("color_ctrl", "l1_0"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "evt.color.report");
    EXPECT_EQ(reports[0]["val_t"], "int_map");
    EXPECT_EQ(reports[0]["val"], (nlohmann::json{{"hue", c.hue}, {"sat", c.sat}}));
    EXPECT_EQ(reports[0]["corid"], "hs-1");
  }
}

// XyFromRgb does not limit its input, so the components have to be held before the conversion. The
// expected point is worked out from 255, 0 and 128; converting the raw 300 and -5 would give
// another colour than the one reported.
TEST_F(LightControlTest, ColourComponentsOutOfRangeAreHeldAndReportedAsHeld) {
  Send(DeviceCmd("color_ctrl", "l1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map",
               {{"red", 300}, {"green", -5}, {"blue", 128}}, "held"));
  const auto bodies = StateBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  const auto xy = XyFromRgb(255, 0, 128);
  EXPECT_NEAR(bodies[0]["xy"][0].get<double>(), xy[0], 1e-4);
  EXPECT_NEAR(bodies[0]["xy"][1].get<double>(), xy[1], 1e-4);
  const auto reports = PublishedOn(DeviceEvt("color_ctrl", "l1_0"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["val"], (nlohmann::json{{"red", 255}, {"green", 0}, {"blue", 128}}));
}

// Wrong-typed values are never read as 0: nothing is sent and one warning says why.
TEST_F(LightControlTest, WrongTypedColourComponentsSendNothingAndWarnOnce) {
  const struct {
    const char* name;
    const char* val;
    const char* warning;
  } cases[] = {
      {"temp as a word", R"({"temp":"warm"})", R"(component "temp" of type string)"},
      {"temp as a bool", R"({"temp":true})", R"(component "temp" of type bool)"},
      {"red as text", R"({"red":"255","green":0,"blue":0})", R"(component "red" of type string)"},
      {"hue as text", R"({"hue":"x","sat":10})", R"(component "hue" of type string)"},
      {"sat null", R"({"hue":10,"sat":null})", R"(component "sat" of type null)"},
      {"blue an object", R"({"red":1,"green":2,"blue":{}})", R"(component "blue" of type object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count of one belongs to this command alone.
    logs->Clear();
    SendRaw(DeviceCmd("color_ctrl", "l1_0"),
            std::string(R"({"type":"cmd.color.set","serv":"color_ctrl","val_t":"int_map","val":)") +
                c.val + R"(,"uid":"w"})");
    EXPECT_EQ(logs->Count(c.warning), 1u) << c.val;
  }
  // Checked once after the loop, and nothing was cleared in between, so this covers all the cases
  // together.
  EXPECT_TRUE(http.Requests().empty());
  EXPECT_TRUE(Published().empty());
}

TEST_F(LightControlTest, RgbColoursReachTheBridgeAsXy) {
  struct Case {
    const char* name;
    int r, g, b;
    double x, y;
  };
  const Case cases[] = {
      {"red", 255, 0, 0, 0.640, 0.330},
      {"black gives the D65 white point", 0, 0, 0, 0.3127, 0.3290},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.ClearRequests();
    Send(DeviceCmd("color_ctrl", "l1_0"),
         Command("cmd.color.set", "color_ctrl", "int_map",
                 {{"red", c.r}, {"green", c.g}, {"blue", c.b}}));
    const auto bodies = StateBodies(1);
    // The test must stop here if no body was sent, because the lines below index the list.
    ASSERT_EQ(bodies.size(), 1u);
    // Reading a missing key from a const JSON object is undefined in this library, so its presence
    // is asserted before it is used.
    ASSERT_TRUE(bodies[0].contains("xy"));
    EXPECT_EQ(bodies[0]["on"], true);
    EXPECT_NEAR(bodies[0]["xy"][0].get<double>(), c.x, 1e-3);
    EXPECT_NEAR(bodies[0]["xy"][1].get<double>(), c.y, 1e-3);
  }
}

// The first map lacks blue, and a partial colour is not filled up with zeros. The report request
// and the array bring no change either. The last map is complete, but light 42 does not exist.
TEST_F(LightControlTest, IncompleteColourMapsAndUnknownLightsChangeNothing) {
  Send(DeviceCmd("color_ctrl", "l1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"red", 255}, {"green", 10}}));
  Send(DeviceCmd("color_ctrl", "l1_0"), Command("cmd.color.get_report", "color_ctrl", "null", nullptr));
  Send(DeviceCmd("color_ctrl", "l1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", nlohmann::json::array({1, 2})));
  Send(DeviceCmd("color_ctrl", "l42_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"hue", 1}, {"sat", 1}}));
  EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty());
  // The light is looked up with a GET before any change is sent; its failure gives the log line
  // and ends the command.
  EXPECT_EQ(http.RequestsTo("GET", "/lights/42").size(), 1u);
  EXPECT_EQ(logs->Count("Can't find light with id = 42"), 1u);
}

// The log line carries the type, address and description from the bridge's answer. The text is
// matched literally, so a change to the handler's wording has to be made here too.
TEST_F(LightControlTest, RefusedColourIsLoggedWithTheBridgeError) {
  http.SetAnswer(
      "PUT", BridgePath("/lights/2/state"),
      R"([{"error":{"type":7,"address":"/lights/2/state/xy","description":"invalid value"}}])");
  Send(DeviceCmd("color_ctrl", "l2_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"red", 1}, {"green", 2}, {"blue", 3}}));
  EXPECT_TRUE(logs->Contains("Errro setting colorERROR 7 [/lights/2/state/xy]: \"invalid value\""));
}

// A scene name for a light is turned into state keys. "none" has to end both kinds, so it resets
// alert and effect in one body, while the other names set just one of the two. Each body also
// switches the light on.
TEST_F(LightControlTest, ScenesBecomeEffectsAndAlerts) {
  struct Case {
    const char* scene;
    std::vector<nlohmann::json> bodies;
  };
  const Case cases[] = {
      {"colorloop", {{{"on", true}, {"effect", "colorloop"}}}},
      {"none", {{{"on", true}, {"alert", "none"}, {"effect", "none"}}}},
      {"select", {{{"on", true}, {"alert", "select"}}}},
      {"lselect", {{{"on", true}, {"alert", "lselect"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    http.ClearRequests();
    Send(DeviceCmd("scene_ctrl", "l4_0"), Command("cmd.scene.set", "scene_ctrl", "string", c.scene));
    EXPECT_EQ(StateBodies(4), c.bodies);
  }
}

// The address s3_0 yields no light number, and the lookup then runs with 0. The bridge is asked
// once for that light, the log names id 0, and no state is sent.
TEST_F(LightControlTest, SceneOnASensorAddressAsksForLightZero) {
  Send(DeviceCmd("scene_ctrl", "s3_0"), Command("cmd.scene.set", "scene_ctrl", "string", "select"));
  EXPECT_TRUE(logs->Contains("Can't find light with id = 0"));
  EXPECT_EQ(http.RequestsTo("GET", "/lights/0").size(), 1u);
  EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty());
}

// The cases build on each other and must keep their order, because a level reports the switch only
// when it changes it. After "off", level 50 reports both the level and true; level 60 finds the
// room already on and reports the level alone; level 0 reports false as well. The brightness
// follows the light rule: 60 * 255 / 100 = 153.
TEST_F(LightControlTest, RoomCommandsAreOneGroupChangeAndReportedOnTheRoom) {
  configs->ApplyDimmerRangeMode("100");
  LoadGroups(DefaultGroups(), DefaultScenes());
  monitor->Devices().ReadUnknown(*slot.Load());  // as when the bridge is connected
  using Reports = std::vector<std::pair<std::string, nlohmann::json>>;  // type, val
  const struct {
    const char* name;
    const char* service;
    nlohmann::json command;
    nlohmann::json body;
    Reports reported;  // on the room's switch service, each with the command's uid
  } cases[] = {
      {"on", "out_lvl_switch", Command("cmd.binary.set", "out_lvl_switch", "bool", true, "u1"),
       {{"on", true}}, {{"evt.binary.report", true}}},
      {"off with a duration", "out_lvl_switch",
       [] {
         // The props are added to a finished command, which takes a lambda inside the initializer.
         auto c = Command("cmd.binary.set", "out_lvl_switch", "bool", false, "u2");
         c["props"] = {{"duration", "20"}};
         return c;
       }(),
       {{"on", false}, {"transitiontime", 20}}, {{"evt.binary.report", false}}},
      // A level that switches the room on tells that too.
      {"level", "out_lvl_switch", Command("cmd.lvl.set", "out_lvl_switch", "int", 50, "u3"),
       {{"on", true}, {"bri", 127}}, {{"evt.lvl.report", 50}, {"evt.binary.report", true}}},
      {"level again", "out_lvl_switch", Command("cmd.lvl.set", "out_lvl_switch", "int", 60, "u4"),
       {{"on", true}, {"bri", 153}}, {{"evt.lvl.report", 60}}},
      {"hue and saturation", "color_ctrl",
       Command("cmd.color.set", "color_ctrl", "int_map", {{"hue", 1000}, {"sat", 200}}, "u5"),
       {{"on", true}, {"hue", 1000}, {"sat", 200}}, {}},
      {"level 0", "out_lvl_switch", Command("cmd.lvl.set", "out_lvl_switch", "int", 0, "u6"),
       {{"on", false}}, {{"evt.lvl.report", 0}, {"evt.binary.report", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.ClearRequests();
    ClearPublished();
    Send(DeviceCmd(c.service, "g1_0"), c.command);
    EXPECT_EQ(ActionBodies(1), std::vector<nlohmann::json>{c.body});
    EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty()) << "no light is changed on its own";
    // The list keeps the order of publishing, so the level report has to come before the switch
    // report.
    Reports got;
    for (const auto& report : PublishedOn(DeviceEvt("out_lvl_switch", "g1_0"))) {
      got.emplace_back(report["type"], report["val"]);
      EXPECT_EQ(report["corid"], c.command["uid"]);
    }
    EXPECT_EQ(got, c.reported);
  }
}

// Every get_report a room's inclusion report offers is answered, from what it was last set to.
TEST_F(LightControlTest, RoomReportRequestsAreAnsweredWithTheirUid) {
  LoadGroups(DefaultGroups(), DefaultScenes());
  monitor->Devices().ReadUnknown(*slot.Load());
  // Sends one report request to room 1 and returns its answer. It waits for the devices to go idle
  // before reading, so that an answer still being worked on is not missed. EXPECT is used
  // throughout because ASSERT returns without a value, which a lambda returning JSON does not
  // allow.
  auto ask = [&](const char* service, const char* type, const char* uid) {
    ClearPublished();
    Send(DeviceCmd(service, "g1_0"), Command(type, service, "null", nullptr, uid));
    EXPECT_TRUE(monitor->Devices().WaitIdleForTest(std::chrono::seconds(5)));
    const auto answers = PublishedOn(DeviceEvt(service, "g1_0"));
    EXPECT_EQ(answers.size(), 1u) << type;
    // A null value stands for no answer, since answers[0] would be out of range.
    if (answers.empty()) return nlohmann::json();
    EXPECT_EQ(answers[0]["corid"], uid);
    return answers[0];
  };
  // Nothing has been set on the room yet, so "none" is the starting answer.
  EXPECT_EQ(ask("scene_ctrl", "cmd.scene.get_report", "s1")["val"], "none");
  // A scene recalled by name is reported once the bridge takes it, and then told.
  ClearPublished();
  Send(DeviceCmd("scene_ctrl", "g1_0"),
       Command("cmd.scene.set", "scene_ctrl", "string", "Relax (2)", "recall"));
  const auto recalled = PublishedOn(DeviceEvt("scene_ctrl", "g1_0"));
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0]["type"], "evt.scene.report");
  EXPECT_EQ(recalled[0]["val"], "Relax (2)");
  EXPECT_EQ(recalled[0]["corid"], "recall");
  EXPECT_EQ(ask("scene_ctrl", "cmd.scene.get_report", "s2")["val"], "Relax (2)");
  Send(DeviceCmd("scene_ctrl", "g1_0"),
       Command("cmd.scene.set", "scene_ctrl", "string", "colorloop", "loop"));
  EXPECT_EQ(ask("scene_ctrl", "cmd.scene.get_report", "s3")["val"], "colorloop");

  Send(DeviceCmd("color_ctrl", "g1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"red", 255}, {"green", 0}, {"blue", 0}},
               "red"));
  const auto colour = ask("color_ctrl", "cmd.color.get_report", "c1");
  EXPECT_EQ(colour["type"], "evt.color.report");
  EXPECT_EQ(colour["val"]["red"], 255);
  EXPECT_EQ(colour["val"]["green"], 0);
  // Red and green must come back exactly as set, but blue may be off by up to 2.
  EXPECT_LE(colour["val"]["blue"].get<int>(), 2);
  // Not offered by a room's switch service.
  ClearPublished();
  Send(DeviceCmd("out_lvl_switch", "g1_0"),
       Command("cmd.lvl.get_report", "out_lvl_switch", "null", nullptr, "x"));
  EXPECT_TRUE(Published().empty());
}

// Scene names are looked up within the addressed room: "Relax" works in room 1 but not in room 2.
// Two scenes of room 1 share that name, and the number in "Relax (2)" picks LivRelax2. A recall
// sends only the scene id, without "on". "none" differs from the same name on a light: it ends the
// effect and neither touches the alert nor switches anything on.
TEST_F(LightControlTest, RoomScenesAreRecalledByTheNameTheRoomOffers) {
  LoadGroups(DefaultGroups(), DefaultScenes());
  monitor->Devices().ReadUnknown(*slot.Load());  // as when the bridge is connected
  const struct {
    const char* address;
    const char* scene;
    std::vector<nlohmann::json> bodies;
    const char* log;  // when nothing is sent
  } cases[] = {
      {"g1_0", "Relax", {{{"scene", "LivRelax1"}}}, ""},
      {"g1_0", "Relax (2)", {{{"scene", "LivRelax2"}}}, ""},
      {"g1_0", "none", {{{"effect", "none"}}}, ""},
      {"g1_0", "colorloop", {{{"on", true}, {"effect", "colorloop"}}}, ""},
      {"g2_0", "Night", {{{"scene", "UpNight"}}}, ""},
      {"g2_0", "Relax", {}, "Group 2 has no scene named \"Relax\""},  // room 1's scene
      {"g1_0", "Reading", {}, "Group 1 has no scene named \"Reading\""},  // a light scene
      {"g1_0", "select", {}, "Group 1 has no scene named \"select\""},    // a light's alert
      {"g3_0", "none", {}, "Group 3 is no room or zone"},  // an app's light group
      {"g9_0", "none", {}, "Group 9 is no room or zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.scene);
    http.ClearRequests();
    Send(DeviceCmd("scene_ctrl", c.address),
         Command("cmd.scene.set", "scene_ctrl", "string", c.scene));
    std::vector<nlohmann::json> bodies;
    // Collected from all group actions, whatever the group number, so a recall sent to another
    // group by mistake would still appear in the list.
    for (const auto& r : http.RequestsTo("PUT", "/action")) {
      bodies.push_back(nlohmann::json::parse(r.body));
    }
    EXPECT_EQ(bodies, c.bodies);
    if (c.bodies.empty()) {
      EXPECT_TRUE(logs->Contains(c.log));
    }
  }
  EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty());
}

// Two kinds of address are refused. Some have no usable number: no digits, a sign, a space,
// trailing text, or a value too large for int. The others parse well but name no room or zone:
// g0_0 gives group 0, and acting on it would change all lights at once.
TEST_F(LightControlTest, GroupAddressesOfNoRoomOrZoneChangeNothing) {
  LoadGroups(DefaultGroups(), DefaultScenes());
  monitor->Devices().ReadUnknown(*slot.Load());
  http.ClearRequests();
  ClearPublished();  // the first read of the sensors reports their values
  // Group 0 is every light of the bridge, group 3 an app's light group.
  for (const char* address :
       {"gx_0", "g_0", "g-1_0", "g1x_0", "g 1_0", "g99999999999_0", "g0_0", "g3_0", "g9_0"}) {
    // All three services are tried with every address, since each command type has to refuse a bad
    // group by itself.
    for (const auto& [service, command] :
         {std::pair{"out_lvl_switch", Command("cmd.binary.set", "out_lvl_switch", "bool", true)},
          std::pair{"color_ctrl",
                    Command("cmd.color.set", "color_ctrl", "int_map", {{"hue", 1}, {"sat", 2}})},
          std::pair{"scene_ctrl", Command("cmd.scene.set", "scene_ctrl", "string", "none")}}) {
      SCOPED_TRACE(std::string(service) + " " + address);
      Send(DeviceCmd(service, address), command);
    }
  }
  // Nothing is cleared inside the loops, so this holds for every pair. Not even a GET is made: the
  // groups already loaded are enough to refuse the address.
  EXPECT_TRUE(http.Requests().empty());
  EXPECT_TRUE(Published().empty());
}

// The first letter picks the kind and the number must follow it directly, so lg3_0 is neither a
// light nor a group, and no address here is both. Group 0 is returned as the number 0, not as no
// value; callers have to tell these apart and refuse it themselves.
TEST_F(LightControlTest, ServiceAddressesNameALightOrAGroup) {
  const struct {
    const char* address;
    std::optional<int> light;
    std::optional<int> group;
  } cases[] = {
      {"l12_0", 12, std::nullopt}, {"l7", 7, std::nullopt},       {"s3_0", std::nullopt, std::nullopt},
      {"g3_0", std::nullopt, 3},   {"g3", std::nullopt, 3},       {"g0_0", std::nullopt, 0},
      {"gx_0", std::nullopt, std::nullopt}, {"lg3_0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromTeskRouter::LightNumberFromServiceAddress(c.address), c.light) << c.address;
    EXPECT_EQ(FromTeskRouter::GroupNumberFromServiceAddress(c.address), c.group) << c.address;
  }
}

}  // namespace
}  // namespace tarvel::router::testing
