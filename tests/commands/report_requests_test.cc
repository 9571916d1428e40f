// The hub asking for a device's state: every "get_report" the inclusion report offers is
// answered on the device event topic of its service and address, with the request's uid.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/commands/router_fixture.h"

namespace tarvel::router::testing {
namespace {

using json = nlohmann::json;

// Each light serves particular answers: 1 has both xy and ct with colormode xy, 3 has no colour
// but a running alert, and 4 has an effect and an alert at once, so that one must win.
json Lights() {
  auto light = [](json state) {
    state["reachable"] = true;
    return json{{"state", state}, {"name", "Lamp"}};
  };
  return {
      {"1", light({{"on", true}, {"bri", 200}, {"xy", {0.64, 0.33}}, {"ct", 366},
                   {"colormode", "xy"}, {"effect", "none"}, {"alert", "none"}})},
      {"2",
       light({{"on", true}, {"bri", 128}, {"ct", 250}, {"colormode", "ct"}, {"alert", "none"}})},
      {"3", light({{"on", true}, {"bri", 128}, {"alert", "lselect"}})},
      {"4", light({{"on", true}, {"xy", {0.3, 0.3}}, {"colormode", "xy"}, {"effect", "colorloop"},
                   {"alert", "select"}})},
  };
}

// Sensor 6 has null for both presence and battery, as for a device out of reach. Battery 79.6 on
// sensor 2 tells cutting from rounding, which would give 80.
json Sensors() {
  // type also serves as the name, and lastupdated is added to the lambda's own copy of the state.
  auto sensor = [](const char* type, json state, json config) {
    state["lastupdated"] = "2024-05-01T12:00:00";
    return json{{"state", state}, {"config", config}, {"type", type}, {"name", type}};
  };
  return {
      {"1", sensor("ZLLSwitch", {{"buttonevent", 1002}}, {{"battery", 90}})},
      {"2", sensor("ZLLPresence", {{"presence", true}}, {{"battery", 79.6}})},
      {"3", sensor("Daylight", {{"daylight", true}}, {{"on", true}})},
      {"4", sensor("ZLLTemperature", {{"temperature", 2150}}, {{"battery", 100}})},
      {"5", sensor("ZLLLightLevel", {{"lightlevel", 16000}}, {{"battery", 100}})},
      {"6", sensor("ZLLPresence", {{"presence", nullptr}}, {{"battery", nullptr}})},
  };
}

// One report request and the answer expected to it. The strings are plain pointers so that a
// missing answer can be written as nullptr.
struct AnswerCase {
  const char* name;
  const char* service;
  const char* address;
  const char* type;
  // The answer's type, value type, value and props; no type: no answer.
  const char* answerType;
  // Read only when answerType is set, as are val and props.
  const char* answerValueType;
  json val;
  json props;
};

// Each row runs twice, once before and once after a poll, and must give the same answer both
// times. Temperature comes in hundredths, 2150 / 100 = 21.5, while the light level 16000 is passed
// on as it is. A null battery is answered with 0, but a null presence gets no answer.
const AnswerCase kAnswers[] = {
    {"colour from xy", "color_ctrl", "l1_0", "cmd.color.get_report", "evt.color.report",
     "int_map", {{"red", 255}, {"green", 0}, {"blue", 0}}, nullptr},
    {"light without colour", "color_ctrl", "l3_0", "cmd.color.get_report", "evt.color.report",
     "int_map", json::object(), nullptr},
    {"no effect, no alert", "scene_ctrl", "l1_0", "cmd.scene.get_report", "evt.scene.report",
     "string", "none", nullptr},
    {"running alert", "scene_ctrl", "l3_0", "cmd.scene.get_report", "evt.scene.report", "string",
     "lselect", nullptr},
    {"colour loop before the alert", "scene_ctrl", "l4_0", "cmd.scene.get_report",
     "evt.scene.report", "string", "colorloop", nullptr},
    {"switch's last button event", "scene_ctrl", "s1_0", "cmd.scene.get_report",
     "evt.scene.report", "string", "1002", nullptr},
    {"battery cut to whole", "battery", "s2_0", "cmd.lvl.get_report", "evt.lvl.report", "int",
     79, nullptr},
    {"unreachable battery counts 0", "battery", "s6_0", "cmd.lvl.get_report", "evt.lvl.report",
     "int", 0, nullptr},
    {"presence", "sensor_presence", "s2_0", "cmd.presence.get_report", "evt.presence.report",
     "bool", true, nullptr},
    {"temperature", "sensor_temp", "s4_0", "cmd.sensor.get_report", "evt.sensor.report", "float",
     21.5, {{"unit", "C"}}},
    {"light level", "sensor_lumin", "s5_0", "cmd.sensor.get_report", "evt.sensor.report",
     "float", 16000, {{"unit", "Lux"}}},
    {"unknown light", "color_ctrl", "l42_0", "cmd.color.get_report", nullptr, nullptr, nullptr,
     nullptr},
    {"unknown sensor", "battery", "s42_0", "cmd.lvl.get_report", nullptr, nullptr, nullptr,
     nullptr},
    {"sensor without battery", "battery", "s3_0", "cmd.lvl.get_report", nullptr, nullptr, nullptr,
     nullptr},
    {"unreachable presence", "sensor_presence", "s6_0", "cmd.presence.get_report", nullptr,
     nullptr, nullptr, nullptr},
    {"a presence sensor has no temperature", "sensor_temp", "s2_0", "cmd.sensor.get_report",
     nullptr, nullptr, nullptr, nullptr},
    {"a sensor address for a light service", "color_ctrl", "s1_0", "cmd.color.get_report",
     nullptr, nullptr, nullptr, nullptr},
};

class ReportRequestsTest : public RouterTest,
                           public ::testing::WithParamInterface<AnswerCase> {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    LoadBridge(Lights(), Sensors());
  }
  // The request has a null value; service, address and type alone say what is asked.
  void Ask(const AnswerCase& c, const std::string& uid) {
    Send(DeviceCmd(c.service, c.address), Command(c.type, c.service, "null", nullptr, uid));
  }
  // Compares what was published with the row. A failed ASSERT leaves only this helper, so checks
  // after the call still run.
  void CheckAnswer(const AnswerCase& c, const std::string& uid) {
    const auto answers = PublishedOn(DeviceEvt(c.service, c.address));
    if (!c.answerType) {
      // Everything published is looked at, not just the expected topic, so an answer sent
      // elsewhere fails too. The log line shows that the request was handled and not lost on the
      // way.
      EXPECT_TRUE(Published().empty());
      EXPECT_TRUE(logs->Contains(std::string("No answer to ") + c.type + " on " + c.address));
      return;
    }
    ASSERT_EQ(answers.size(), 1u);
    // Together with the line above: one answer, and nothing on another topic.
    EXPECT_EQ(Published().size(), 1u);
    EXPECT_EQ(answers[0]["type"], c.answerType);
    EXPECT_EQ(answers[0]["serv"], c.service);
    EXPECT_EQ(answers[0]["val_t"], c.answerValueType);
    EXPECT_EQ(answers[0]["val"], c.val);
    EXPECT_EQ(answers[0]["props"], c.props);
    EXPECT_EQ(answers[0]["corid"], uid);
  }
};

// Before any poll the device is read from the bridge for the answer.
TEST_P(ReportRequestsTest, AnsweredFromTheBridgeBeforeAnyPoll) {
  Ask(GetParam(), "ask-1");
  CheckAnswer(GetParam(), "ask-1");
  // Asking for a report only reads; it must not change a light.
  EXPECT_TRUE(http.RequestsTo("PUT", "").empty());
}

// Once polled, the answer comes from what is held, without a bridge request.
TEST_P(ReportRequestsTest, AnsweredFromTheStatesHeldOncePolled) {
  // The devices are read and handed to the monitor by hand, which does the work of a poll without
  // waiting for one.
  auto lights = client->GetLights(*slot.Load());
  auto sensors = client->GetSensors(*slot.Load());
  ASSERT_TRUE(lights && sensors);
  monitor->processLights(*lights);
  monitor->processSensors(*sensors);
  // Reading the devices made requests and processing them may have published reports. Both records
  // are emptied here so that the counts below cover the answer alone.
  ClearPublished();
  http.ClearRequests();
  Ask(GetParam(), "ask-2");
  CheckAnswer(GetParam(), "ask-2");
  // Ids 42 are the ones the bridge does not list. They are not among the held states, so the
  // bridge is asked once; a known device needs no request, even when it has no answer to give.
  const bool unknown = std::string(GetParam().address).find("42") != std::string::npos;
  EXPECT_EQ(http.Requests().size(), unknown ? 1u : 0u);
}

// The row's name becomes part of the test's name, where only letters, digits and underscores are
// allowed: "switch's last button event" turns into "switch_s_last_button_event". Names must still
// differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Each, ReportRequestsTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // isalnum is undefined for negative values, which a plain char can
                             // have, hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The same bridge as for the table, but without parameters, so each test below runs once.
class ReportRequestsFollowTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    LoadBridge(Lights(), Sensors());
  }
};

// A command the bridge took is what the next answer tells.
TEST_F(ReportRequestsFollowTest, AnswersTellWhatTheLastCommandSet) {
  // No poll runs in this test and the bridge's prepared answers stay as they were. The new values
  // can therefore come only from what the commands left in the held states.
  Send(DeviceCmd("scene_ctrl", "l1_0"),
       Command("cmd.scene.set", "scene_ctrl", "string", "colorloop"));
  Send(DeviceCmd("color_ctrl", "l2_0"),
       Command("cmd.color.set", "color_ctrl", "int_map", {{"temp", 3000}}));
  // The two commands publish reports of their own on the same topics, which would spoil the counts
  // below.
  ClearPublished();
  Send(DeviceCmd("scene_ctrl", "l1_0"),
       Command("cmd.scene.get_report", "scene_ctrl", "null", nullptr, "scene"));
  Send(DeviceCmd("color_ctrl", "l2_0"),
       Command("cmd.color.get_report", "color_ctrl", "null", nullptr, "colour"));
  const auto scene = PublishedOn(DeviceEvt("scene_ctrl", "l1_0"));
  ASSERT_EQ(scene.size(), 1u);
  EXPECT_EQ(scene[0]["val"], "colorloop");
  const auto colour = PublishedOn(DeviceEvt("color_ctrl", "l2_0"));
  ASSERT_EQ(colour.size(), 1u);
  // 3000 K is sent as 1,000,000 / 3000 = 333, and 1,000,000 / 333 gives 3003, so the answer
  // differs slightly from the command.
  EXPECT_EQ(colour[0]["val"]["temp"], 3003);  // ct 333 as the bridge holds it
  EXPECT_EQ(colour[0]["corid"], "colour");
}

TEST_F(ReportRequestsFollowTest, NoBridgePairedNoAnswer) {
  // The router shares this slot, so emptying it after the set-up is enough to unpair the bridge.
  // The request then ends without a question to the bridge or a message to the hub.
  slot.Store(hue::HueBridge{});
  Send(DeviceCmd("battery", "s2_0"), Command("cmd.lvl.get_report", "battery", "null", nullptr));
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
}  // namespace tarvel::router::testing
