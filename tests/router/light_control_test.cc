/*
 * Checks how light commands become state changes on the bridge and reports on the hub. The first
 * three tests feed tables of values straight to the conversion functions; the others run the whole
 * router from the fixture, publish a command and compare the PUT bodies the simulator recorded
 * with the MQTT reports or log lines. Commands are handled asynchronously, so bodies are read only
 * after waiting for a report, a log line or the marker command. The marker switches light 1, so
 * tests on light 1 count one extra body.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "src/router/from_tesk.h"
#include "tests/router/router_fixture.h"

namespace tarvel::router::testing {
namespace {

// In mode 100 the results fit level * 254 / 100 cut toward zero: 50 gives 127, 1 gives 2 (from
// 2.54) and -10 gives -25 (from -25.4). Brightness is capped at the top only, while the reported
// level is held within 0 to 100. In mode 255 the listed levels pass through unchanged.
TEST(LevelScaleTest, LevelsBecomeBridgeBrightnessAndReportedLevels) {
  struct Case {
    int mode;
    int64_t level;
    int64_t brightness;
    int64_t reported;
  };
  const Case cases[] = {
      {100, 100, 254, 100}, {100, 150, 254, 100}, {100, 50, 127, 50}, {100, 1, 2, 1},
      {100, 0, 0, 0},       {100, -10, -25, 0},   {255, 200, 200, 200}, {255, 0, 0, 0},
      {255, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " mode, level " + std::to_string(c.level));
    EXPECT_EQ(BrightnessFromLevel(c.level, c.mode), c.brightness);
    EXPECT_EQ(ReportedLevel(c.level, c.mode), c.reported);
  }
}

// Values wrap modulo 65536, so 65537 becomes 1. A missing property, a key in other case, or text
// that is not wholly a number ("2s") gives 0.
TEST(TransitionTimeTest, DurationPropertyIsCutTo16Bits) {
  struct Case {
    std::optional<tesk::Props> props;
    uint16_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {tesk::Props{}, 0},
      {tesk::Props{{"duration", "20"}}, 20},
      {tesk::Props{{"duration", "65536"}}, 0},
      {tesk::Props{{"duration", "65537"}}, 1},
      {tesk::Props{{"duration", "2s"}}, 0},
      {tesk::Props{{"duration", ""}}, 0},
      {tesk::Props{{"Duration", "20"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TransitionTimeFromProps(c.props), c.expected);
}

TEST(ColorConversionTest, SrgbColoursGiveTheirCieXy) {
  struct Case {
    const char* name;
    int64_t r, g, b;
    float x, y;
  };
  // Chromaticity ignores intensity, so grey shares white's point. Black has no chromaticity of its
  // own (its XYZ sum is zero), so it is expected to give the D65 white point instead of a division
  // by zero.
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
  EXPECT_TRUE(std::isfinite(odd[0]) && std::isfinite(odd[1]));
}

using LightControlTest = RouterTest;

// The bodies of the light state changes the bridge received, in order.
std::vector<nlohmann::json> StateBodies(tarvel::testing::SimBridge& sim, int light) {
  std::vector<nlohmann::json> bodies;
  // The slash before "lights" keeps light 1 from also matching light 11. A body that is not JSON
  // makes parse throw, which fails the test.
  for (const auto& r : RequestsTo(sim, "PUT", "/lights/" + std::to_string(light) + "/state")) {
    bodies.push_back(nlohmann::json::parse(r.body));
  }
  return bodies;
}

TEST_F(LightControlTest, LevelCommandsReachTheBridgeScaledAndAreReported) {
  struct Case {
    const char* mode;
    int level;
    nlohmann::json body;
    int reported;
  };
  const Case cases[] = {
      {"100", 50, {{"on", true}, {"bri", 127}}, 50},
      {"100", 100, {{"on", true}, {"bri", 254}}, 100},
      {"100", 150, {{"on", true}, {"bri", 254}}, 100},
      {"100", 1, {{"on", true}, {"bri", 2}}, 1},
      {"100", 0, {{"on", true}}, 0},
      {"255", 200, {{"on", true}, {"bri", 200}}, 200},
  };
  const std::string topic = DeviceEvt("out_lvl_switch", "l3_0");
  // The hub's messages are not cleared between cases, so case n waits for the n-th report in total
  // and reads the last one. The uid built from n ties that report to its own command.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " mode, level " + std::to_string(c.level));
    configs->ApplyDimmerRangeMode(c.mode);
    ASSERT_TRUE(sim->ClearRequests());
    const std::string uid = "lvl-" + std::to_string(++n);
    Send(DeviceCmd("out_lvl_switch", "l3_0"),
         Command("cmd.lvl.set", "out_lvl_switch", "int", c.level, uid));
    ASSERT_TRUE(WaitForOn(topic, n));
    // Comparing the whole vector also proves that exactly one request was sent. For level 0 the
    // expected body has no "bri" key at all.
    EXPECT_EQ(StateBodies(*sim, 3), std::vector<nlohmann::json>{c.body});
    const auto report = hub.ReceivedOn(topic).back();
    const auto body = nlohmann::json::parse(report.payload);
    EXPECT_EQ(body["type"], "evt.lvl.report");
    EXPECT_EQ(body["serv"], "out_lvl_switch");
    EXPECT_EQ(body["val_t"], "int");
    EXPECT_EQ(body["val"], c.reported);
    EXPECT_EQ(body["corid"], uid);
  }
}

TEST_F(LightControlTest, SwitchOffWithDurationSendsTransitionTimeAndReportsFalse) {
  auto request = Command("cmd.binary.set", "out_lvl_switch", "bool", false, "off-1");
  request["props"] = {{"duration", "20"}};
  Send(DeviceCmd("out_lvl_switch", "l2_0"), request);
  const std::string topic = DeviceEvt("out_lvl_switch", "l2_0");
  ASSERT_TRUE(WaitForOn(topic));
  // The extra parentheses are needed because the preprocessor does not group by braces and would
  // split the macro argument at the commas.
  EXPECT_EQ(StateBodies(*sim, 2),
            (std::vector<nlohmann::json>{{{"on", false}, {"transitiontime", 20}}}));
  const auto body = nlohmann::json::parse(hub.ReceivedOn(topic).front().payload);
  EXPECT_EQ(body["type"], "evt.binary.report");
  EXPECT_EQ(body["val"], false);
  EXPECT_EQ(body["corid"], "off-1");
  EXPECT_TRUE(body["props"].is_null());
}

// The canned error covers light 2 only, so the marker on light 1 is still answered. Two recorded
// bodies show that both commands reached the bridge, and the empty list shows that neither refusal
// was reported as a new state.
TEST_F(LightControlTest, RefusedSwitchIsNotReported) {
  const std::string path = "/api/" + sim->user() + "/lights/2/state";
  ASSERT_TRUE(sim->SetCannedAnswer(
      "PUT", path,
      R"([{"error":{"type":201,"address":"/lights/2/state/on","description":"parameter, on, is not modifiable. Device is set to off."}}])"));
  Send(DeviceCmd("out_lvl_switch", "l2_0"),
       Command("cmd.binary.set", "out_lvl_switch", "bool", true));
  Send(DeviceCmd("out_lvl_switch", "l2_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", 40));
  EXPECT_TRUE(PublishedBeforeMarker().empty());
  EXPECT_EQ(StateBodies(*sim, 2).size(), 2u);
}

TEST_F(LightControlTest, HueAndSaturationWinOverRgbAsTwoRequests) {
  Send(DeviceCmd("color_ctrl", "l1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map",
               {{"hue", 70000}, {"sat", 300}, {"red", 255}, {"green", 0}, {"blue", 0}}));
  PublishedBeforeMarker();
  const auto bodies = StateBodies(*sim, 1);
  // The marker's own switch request comes last.
  ASSERT_EQ(bodies.size(), 3u);
  // Both values are masked to their field width: 70000 & 0xFFFF is 4464 and 300 & 0xFF is 44. The
  // red in the same map is ignored.
  EXPECT_EQ(bodies[0], (nlohmann::json{{"on", true}, {"hue", 70000 & 0xFFFF}}));
  EXPECT_EQ(bodies[1], (nlohmann::json{{"on", true}, {"sat", 300 & 0xFF}}));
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
    ASSERT_TRUE(sim->ClearRequests());
    Send(DeviceCmd("color_ctrl", "l1_0"),
         Command("cmd.color.set", "color_ctrl", "int_map",
                 {{"red", c.r}, {"green", c.g}, {"blue", c.b}}));
    PublishedBeforeMarker();
    const auto bodies = StateBodies(*sim, 1);
    ASSERT_EQ(bodies.size(), 2u);
    // This must stay an ASSERT: bodies is const, and reading a missing key from a const JSON
    // object with [] is undefined behaviour.
    ASSERT_TRUE(bodies[0].contains("xy"));
    EXPECT_EQ(bodies[0]["on"], true);
    EXPECT_NEAR(bodies[0]["xy"][0].get<double>(), c.x, 1e-3);
    EXPECT_NEAR(bodies[0]["xy"][1].get<double>(), c.y, 1e-3);
  }
}

// Three commands that must not change a light: a map without blue, a report request, and a colour
// for a light the bridge does not have.
TEST_F(LightControlTest, IncompleteColourMapsAndUnknownLightsChangeNothing) {
  Send(DeviceCmd("color_ctrl", "l1_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"red", 255}, {"green", 10}}));
  Send(DeviceCmd("color_ctrl", "l1_0"), Command("cmd.color.get_report", "color_ctrl", "null", nullptr));
  Send(DeviceCmd("color_ctrl", "l42_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"hue", 1}, {"sat", 1}}));
  PublishedBeforeMarker();
  EXPECT_EQ(StateBodies(*sim, 1).size(), 1u);  // the marker only
  EXPECT_TRUE(RequestsTo(*sim, "PUT", "/lights/42/state").empty());
  EXPECT_TRUE(logs->Contains("Can't find light with id = 42"));
}

TEST_F(LightControlTest, RefusedColourIsLogged) {
  const std::string path = "/api/" + sim->user() + "/lights/2/state";
  ASSERT_TRUE(sim->SetCannedAnswer(
      "PUT", path,
      R"([{"error":{"type":7,"address":"/lights/2/state/xy","description":"invalid value"}}])"));
  Send(DeviceCmd("color_ctrl", "l2_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"red", 1}, {"green", 2}, {"blue", 3}}));
  // The text must match the router's log letter for letter, spelling included.
  ASSERT_TRUE(WaitForLog("Errro setting color"));
}

TEST_F(LightControlTest, ScenesBecomeEffectsAndAlerts) {
  struct Case {
    const char* scene;
    std::vector<nlohmann::json> bodies;
  };
  // "none" is both an effect and an alert, so it takes two requests, effect first. Light 4 is used
  // so that the marker's own request stays out of the compared bodies.
  const Case cases[] = {
      {"colorloop", {{{"on", true}, {"effect", "colorloop"}}}},
      {"none", {{{"on", true}, {"effect", "none"}}, {{"on", true}, {"alert", "none"}}}},
      {"select", {{{"on", true}, {"alert", "select"}}}},
      {"lselect", {{{"on", true}, {"alert", "lselect"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    ASSERT_TRUE(sim->ClearRequests());
    Send(DeviceCmd("scene_ctrl", "l4_0"), Command("cmd.scene.set", "scene_ctrl", "string", c.scene));
    PublishedBeforeMarker();
    EXPECT_EQ(StateBodies(*sim, 4), c.bodies);
  }
}

// A sensor address yields light id 0: the router looks that light up, fails and sends no state
// change. The test waits for the log line and not for the marker, because the marker's PUT would
// also end in "/state" and break the last check.
TEST_F(LightControlTest, SceneOnASensorAddressAsksForLightZero) {
  Send(DeviceCmd("scene_ctrl", "s3_0"), Command("cmd.scene.set", "scene_ctrl", "string", "select"));
  ASSERT_TRUE(WaitForLog("Can't find light with id = 0"));
  EXPECT_FALSE(RequestsTo(*sim, "GET", "/lights/0").empty());
  EXPECT_TRUE(RequestsTo(*sim, "PUT", "/state").empty());
}

}  // namespace
}  // namespace tarvel::router::testing
