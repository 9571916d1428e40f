// Hold-to-dim and colour temperature through the router: what the bridge is sent and what the
// hub is told, for each kind of light.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/commands/router_fixture.h"

namespace tarvel::router::testing {
namespace {

using json = nlohmann::json;

// The kinds of light a bridge has, as it lists them.
json KindsOfLight() {
  // Both arguments are taken by value, so reachable is added to the lambda's own copy. control
  // lands under capabilities.control, which holds the ct range of lights that have one; an empty
  // object gives no range.
  auto light = [](json state, json control) {
    state["reachable"] = true;
    return json{{"state", state},
                {"capabilities", {{"control", control}}},
                {"name", "Lamp"},
                {"manufacturername", "Signify Netherlands B.V."},
                {"productid", "Philips-LCT015-1-A19ECLv5"}};
  };
  // The keys are the bridge's light ids and return as the digit in the hub's addresses: "l2_0" is
  // light 2. The kinds differ only in the state fields present and in the ct range.
  return {
      {"1", light({{"on", true}, {"bri", 200}, {"hue", 8401}, {"sat", 140}, {"xy", {0.64, 0.33}},
                   {"ct", 366}, {"colormode", "xy"}, {"effect", "none"}, {"alert", "none"}},
                  {{"ct", {{"min", 153}, {"max", 500}}}})},
      // White ambiance: a colour temperature, no xy.
      {"2", light({{"on", true}, {"bri", 128}, {"ct", 250}, {"colormode", "ct"}, {"alert", "none"}},
                  {{"ct", {{"min", 153}, {"max", 454}}}})},
      {"3", light({{"on", true}, {"bri", 128}, {"alert", "none"}}, json::object())},
      // A plug: on and off only.
      {"4", light({{"on", true}, {"alert", "none"}}, json::object())},
      // A colour light of the first generation: xy, no colour temperature.
      {"5", light({{"on", true}, {"bri", 42}, {"hue", 38677}, {"sat", 61}, {"xy", {0.3678, 0.372}},
                   {"colormode", "hs"}, {"effect", "none"}, {"alert", "none"}},
                  json::object())},
  };
}

class LightControlsTest : public RouterTest {
 protected:
  // The base class loads its own default lights under the same ids 1 to 5, so this load has to
  // come after it.
  void SetUp() override {
    RouterTest::SetUp();
    LoadBridge(KindsOfLight(), DefaultSensors());
  }
  // Sends one command for a light service as the hub does.
  void Issue(const std::string& service, const std::string& address, const std::string& type,
             const std::string& valueType, json val, const std::string& uid,
             json props = nullptr) {
    // Command leaves props null, so they are filled in afterwards. Send returns once the device
    // states are idle, which lets a test check requests and reports right after the call.
    json body = Command(type, service, valueType, std::move(val), uid);
    body["props"] = std::move(props);
    Send(DeviceCmd(service, address), body);
  }
};

// The table's cases share light 3 and run in order: "stop" ends the sweep that "down" began, and
// "stop again" sends nothing because no sweep is left. Moving or dropping a case changes what the
// later ones meet.
TEST_F(LightControlsTest, HoldToDimSweepsAndStopsWhereItIsThenReportsTheLevel) {
  struct Case {
    const char* name;
    const char* type;
    json val;
    std::vector<json> bodies;
  };
  // transitiontime counts tenths of a second, so 50 is a sweep of five seconds. Only "up" also
  // switches the light on. An empty list means that no request may go out.
  const Case cases[] = {
      {"up switches on", "cmd.lvl.start", "up",
       {{{"on", true}, {"bri_inc", 254}, {"transitiontime", 50}}}},
      {"down", "cmd.lvl.start", "down", {{{"bri_inc", -254}, {"transitiontime", 50}}}},
      {"stop", "cmd.lvl.stop", nullptr, {{{"bri_inc", 0}}}},
      {"stop again: no sweep runs", "cmd.lvl.stop", nullptr, {}},
      {"neither up nor down", "cmd.lvl.start", "sideways", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the records are cleared between cases; a running sweep carries over to the next one.
    http.ClearRequests();
    ClearPublished();
    Issue("out_lvl_switch", "l3_0", c.type, c.val.is_null() ? "null" : "string", c.val, "hold",
            {{"duration", "7"}});  // a sweep takes its own time
    // Whole lists are compared, so an extra request or an extra field fails as well, and so would
    // a transitiontime taken from the duration of 7.
    EXPECT_EQ(StateBodies(3), c.bodies);
  }
  // The table ended with no sweep running, so the start below begins a new one and its stop has
  // something to end.
  http.ClearRequests();
  ClearPublished();
  (void)configs->ApplyDimmerRangeMode("100");
  Issue("out_lvl_switch", "l3_0", "cmd.lvl.start", "string", "up", "start");
  EXPECT_TRUE(Published().empty()) << "a start is not reported";
  Issue("out_lvl_switch", "l3_0", "cmd.lvl.stop", "null", nullptr, "stop");
  // The level at which a sweep halts is not known from the commands, so the stop reads the light
  // once. The prepared answer still holds bri 128, whatever was sent before.
  EXPECT_EQ(http.RequestsTo("GET", "/lights/3").size(), 1u);
  const auto reports = PublishedOn(DeviceEvt("out_lvl_switch", "l3_0"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["type"], "evt.lvl.report");
  // 128 / 254 * 100 = 50.4, reported as a whole number.
  EXPECT_EQ(reports[0]["val"], 50);  // brightness 128 on the 100 scale
  EXPECT_EQ(reports[0]["corid"], "stop");
}

// ct is 1,000,000 / kelvin, held inside the light's own range, and the report is worked back from
// the ct that was sent. For light 2, 2000 K gives 500, is held to 454 and is reported as 1,000,000
// / 454 = 2203 K.
TEST_F(LightControlsTest, TemperatureBecomesCtInsideTheLightsRangeAndIsReported) {
  struct Case {
    const char* name;
    const char* address;
    json colour;
    json body;
    json reported;
  };
  // White lands on the middle of light 2's range: (153 + 454) / 2 = 303.5, sent as 304 and
  // reported as 3289 K. Hue 43690 is two thirds of 65535, which is blue, so it ends at 153 like
  // the RGB blue. In the last case temp is missing from both the body and the report.
  const Case cases[] = {
      {"4000 K", "l1_0", {{"temp", 4000}}, {{"on", true}, {"ct", 250}}, {{"temp", 4000}}},
      {"warmer than the ambiance bulb", "l2_0", {{"temp", 2000}}, {{"on", true}, {"ct", 454}},
       {{"temp", 2203}}},
      {"colder than any", "l2_0", {{"temp", 9000}}, {{"on", true}, {"ct", 153}}, {{"temp", 6536}}},
      // The bridge refuses xy for the ambiance bulb (153..454): the colour's temperature goes
      // instead, the bluer the cooler, the redder the warmer, white in the middle.
      {"blue for the ambiance bulb", "l2_0", {{"red", 0}, {"green", 0}, {"blue", 255}},
       {{"on", true}, {"ct", 153}}, {{"temp", 6536}}},
      {"red for the ambiance bulb", "l2_0", {{"red", 255}, {"green", 0}, {"blue", 0}},
       {{"on", true}, {"ct", 454}}, {{"temp", 2203}}},
      {"orange for the ambiance bulb", "l2_0", {{"red", 255}, {"green", 165}, {"blue", 0}},
       {{"on", true}, {"ct", 454}}, {{"temp", 2203}}},
      {"white for the ambiance bulb", "l2_0", {{"red", 255}, {"green", 255}, {"blue", 255}},
       {{"on", true}, {"ct", 304}}, {{"temp", 3289}}},
      {"blue hue and saturation for the ambiance bulb", "l2_0", {{"hue", 43690}, {"sat", 255}},
       {{"on", true}, {"ct", 153}}, {{"temp", 6536}}},
      {"hue and saturation win over temp", "l1_0", {{"hue", 100}, {"sat", 20}, {"temp", 3000}},
       {{"on", true}, {"hue", 100}, {"sat", 20}}, {{"hue", 100}, {"sat", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.ClearRequests();
    ClearPublished();
    Issue("color_ctrl", c.address, "cmd.color.set", "int_map", c.colour, "col");
    // The second character is the light id, '2' - '0' = 2, so this holds for ids of one digit
    // only.
    const int light = c.address[1] - '0';
    EXPECT_EQ(StateBodies(light), std::vector<json>{c.body});
    const auto reports = PublishedOn(DeviceEvt("color_ctrl", c.address));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "evt.color.report");
    // The whole map is compared: a colour sent to the ambiance bulb has to come back as temp
    // alone, without red, green and blue.
    EXPECT_EQ(reports[0]["val"], c.reported);
    EXPECT_EQ(reports[0]["corid"], "col");
  }
}

// The report repeats the hub's own numbers; it is not worked back from the xy sent to the bridge.
// Light 1 has a colour temperature beside xy and light 5 has none, and both must take the xy path.
TEST_F(LightControlsTest, RgbIsReportedAsSentToLightsWithXy) {
  for (const char* address : {"l1_0", "l5_0"}) {
    SCOPED_TRACE(address);
    // The requests need no clearing, since each address is another light and StateBodies picks out
    // one light's.
    ClearPublished();
    const json colour = {{"red", 255}, {"green", 128}, {"blue", 0}};
    Issue("color_ctrl", address, "cmd.color.set", "int_map", colour, "rgb");
    const int light = address[1] - '0';
    ASSERT_EQ(StateBodies(light).size(), 1u);
    EXPECT_TRUE(StateBodies(light)[0].contains("xy"));
    const auto reports = PublishedOn(DeviceEvt("color_ctrl", address));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["val"], colour);
  }
}

TEST_F(LightControlsTest, TemperatureForAColourLightWithoutOneIsSentAsItsColour) {
  Issue("color_ctrl", "l5_0", "cmd.color.set", "int_map", {{"temp", 2700}}, "t");
  const auto bodies = StateBodies(5);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("ct"));
  // The expected point comes from the conversion function itself, so this checks that it is used,
  // not that its result is right. The tolerance leaves room for rounding in the body.
  const auto xy = XyFromKelvin(2700);
  EXPECT_NEAR(bodies[0]["xy"][0].get<double>(), xy[0], 1e-4);
  EXPECT_NEAR(bodies[0]["xy"][1].get<double>(), xy[1], 1e-4);
  const auto reports = PublishedOn(DeviceEvt("color_ctrl", "l5_0"));
  ASSERT_EQ(reports.size(), 1u);
  // The hub gets back the temperature it asked for, though the bridge was sent xy. The outer
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(reports[0]["val"], (json{{"temp", 2700}}));
}

TEST_F(LightControlsTest, ColourForALightWithoutColourSendsNothing) {
  Issue("color_ctrl", "l3_0", "cmd.color.set", "int_map", {{"temp", 3000}}, "t");
  Issue("color_ctrl", "l3_0", "cmd.color.set", "int_map",
        {{"red", 255}, {"green", 0}, {"blue", 0}}, "rgb");
  // The checks below are for things that did not happen, so they mean something only when no work
  // is pending.
  ASSERT_TRUE(monitor->Devices().WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_TRUE(StateBodies(3).empty()) << "not even switched on";
  EXPECT_TRUE(PublishedOn(DeviceEvt("color_ctrl", "l3_0")).empty());
  // Two, because the temperature and the RGB colour are each turned down with a log line of their
  // own.
  EXPECT_EQ(
      logs->Count("Light 3 has neither colour nor colour temperature; the colour is not sent"), 2u);
}

TEST_F(LightControlsTest, APlugIsSwitchedAndReportedThroughItsBinarySwitch) {
  Issue("out_bin_switch", "l4_0", "cmd.binary.set", "bool", false, "plug");
  EXPECT_EQ(StateBodies(4), (std::vector<json>{{{"on", false}}}));
  const auto reports = PublishedOn(DeviceEvt("out_bin_switch", "l4_0"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["type"], "evt.binary.report");
  EXPECT_EQ(reports[0]["serv"], "out_bin_switch");
  EXPECT_EQ(reports[0]["val"], false);
  EXPECT_EQ(reports[0]["corid"], "plug");
  // Levels are no part of its binary switch.
  http.ClearRequests();
  // A level addressed to the binary switch must not reach the plug, not even as a plain "on".
  Issue("out_bin_switch", "l4_0", "cmd.lvl.set", "int", 50, "lvl");
  EXPECT_TRUE(StateBodies(4).empty());
}

}  // namespace
}  // namespace tarvel::router::testing
