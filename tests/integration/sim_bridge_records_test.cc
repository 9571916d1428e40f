// The simulated bridge's lights, groups and scenes as a client changes and reads them over
// the v1 API: what a real bridge answers and what its records then hold.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class SimRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok());
    client = std::make_unique<httplib::Client>(sim.address(), sim.port());
    client->set_read_timeout(std::chrono::seconds(5));
  }

  // PUT /api/<user><path> and the parsed answer; null when there was none. The body keeps
  // its keys' order, which the bridge answers in.
  json put(const std::string& path, const nlohmann::ordered_json& body) {
    auto answer = client->Put("/api/" + sim.user() + path, body.dump(), "application/json");
    if (!answer) return nullptr;
    return json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  }
  int bri(int light) { return sim.Light(light)["state"].value("bri", -1); }
  // Waits until light `light`'s brightness satisfies `done`; false at the deadline.
  template <class Condition>
  bool waitForBri(int light, Condition done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (done(bri(light))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  SimBridge sim;
  std::unique_ptr<httplib::Client> client;
};

// Hold-to-dim: a step with a transition moves the brightness over time, a step of 0 stops it
// where it is, and a sweep left alone lands on its end.
TEST_F(SimRecordsTest, BrightnessStepMovesOverItsTransitionAndStopsWhereItIs) {
  EXPECT_EQ(put("/lights/1/state", {{"bri_inc", 50}}),
            json::parse(R"([{"error":{"type":201,"address":"/lights/1/state/bri_inc",
                "description":"parameter, bri_inc, is not modifiable. Device is set to off."}}])"));
  ASSERT_EQ(put("/lights/1/state", {{"on", true}, {"bri", 54}}).size(), 2u);
  EXPECT_EQ(put("/lights/1/state", {{"bri_inc", 200}, {"transitiontime", 600}}),
            json::parse(R"([{"success":{"/lights/1/state/bri_inc":200}},
                            {"success":{"/lights/1/state/transitiontime":600}}])"));
  // Light 5 sweeps fast beside it: its end is the clock that shows light 1 stays put.
  ASSERT_EQ(put("/lights/5/state", {{"bri_inc", 200}, {"transitiontime", 10}}).size(), 2u);
  ASSERT_TRUE(waitForBri(1, [](int b) { return b > 54; }));
  ASSERT_EQ(put("/lights/1/state", {{"bri_inc", 0}}),
            json::parse(R"([{"success":{"/lights/1/state/bri_inc":0}}])"));
  const int stopped = bri(1);
  EXPECT_GT(stopped, 54);
  EXPECT_LT(stopped, 254);
  EXPECT_TRUE(waitForBri(5, [](int b) { return b == 242; }));
  EXPECT_EQ(bri(1), stopped);
  // A step without a transition lands at once, clamped.
  ASSERT_EQ(put("/lights/5/state", {{"bri_inc", 100}}).size(), 1u);
  EXPECT_EQ(bri(5), 254);
}

struct StateCase {
  const char* name;
  int light;
  const char* body;
  const char* answer;
  const char* key;   // the state key to read afterwards
  const char* value; // its value then
};

class LightStateTest : public SimRecordsTest, public ::testing::WithParamInterface<StateCase> {};

// What a bulb cannot do is refused as a real bridge refuses it; colour temperature stays
// within the bulb's range.
TEST_P(LightStateTest, AnswersAndStoresAsTheBulbCan) {
  const StateCase& c = GetParam();
  EXPECT_EQ(put("/lights/" + std::to_string(c.light) + "/state", nlohmann::ordered_json::parse(c.body)),
            json::parse(c.answer));
  EXPECT_EQ(sim.Light(c.light)["state"][c.key], json::parse(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LightStateTest,
    ::testing::Values(
        StateCase{"AmbianceRefusesXy", 2, R"({"xy":[0.3,0.3]})",
                  R"([{"error":{"type":6,"address":"/lights/2/state/xy","description":"parameter, xy, not available"}}])",
                  "colormode", R"("ct")"},
        StateCase{"AmbianceRefusesHueAndSat", 2, R"({"hue":100,"sat":10})",
                  R"([{"error":{"type":6,"address":"/lights/2/state/hue","description":"parameter, hue, not available"}},
                      {"error":{"type":6,"address":"/lights/2/state/sat","description":"parameter, sat, not available"}}])",
                  "ct", "366"},
        StateCase{"AmbianceClampsCtToItsRange", 2, R"({"ct":500})",
                  R"([{"success":{"/lights/2/state/ct":454}}])", "ct", "454"},
        StateCase{"ColourLightRefusesCt", 5, R"({"ct":300})",
                  R"([{"error":{"type":6,"address":"/lights/5/state/ct","description":"parameter, ct, not available"}}])",
                  "colormode", R"("hs")"},
        StateCase{"XySetsTheColourMode", 5, R"({"xy":[0.2,0.3]})",
                  R"([{"success":{"/lights/5/state/xy":[0.2,0.3]}}])", "colormode", R"("xy")"},
        StateCase{"CtStepWithinTheRange", 2, R"({"ct_inc":200})",
                  R"([{"success":{"/lights/2/state/ct_inc":200}}])", "ct", "454"}),
    [](const auto& info) { return std::string(info.param.name); });

// A group change reaches every light of the group and nothing else; the group's state follows
// its lights, also when one of them is changed alone.
TEST_F(SimRecordsTest, GroupActionChangesItsLightsAndItsStateFollowsThem) {
  json zone = sim.Group(3);
  EXPECT_EQ(zone["type"], "Zone");
  EXPECT_EQ(zone["lights"], json({"1", "3", "4"}));
  EXPECT_EQ(zone["state"], json::parse(R"({"all_on":false,"any_on":true})"));

  EXPECT_EQ(put("/groups/3/action", {{"on", false}}),
            json::parse(R"([{"success":{"/groups/3/action/on":false}}])"));
  for (int light : {1, 3, 4}) EXPECT_EQ(sim.Light(light)["state"]["on"], false) << light;
  for (int light : {2, 5}) EXPECT_EQ(sim.Light(light)["state"]["on"], true) << light;
  zone = sim.Group(3);
  EXPECT_EQ(zone["state"], json::parse(R"({"all_on":false,"any_on":false})"));
  EXPECT_EQ(zone["action"]["on"], false);

  ASSERT_EQ(put("/lights/3/state", {{"on", true}}).size(), 1u);
  EXPECT_EQ(sim.Group(3)["state"]["any_on"], true);

  // Group 0 is every light; it is not listed.
  EXPECT_EQ(put("/groups/0/action", {{"on", true}, {"bri", 100}}),
            json::parse(R"([{"success":{"/groups/0/action/on":true}},
                            {"success":{"/groups/0/action/bri":100}}])"));
  EXPECT_EQ(sim.Group(0)["state"], json::parse(R"({"all_on":true,"any_on":true})"));
  EXPECT_EQ(bri(1), 100);
  EXPECT_FALSE(sim.Light(4)["state"].contains("bri")) << "the plug has no brightness";
  const json list = sim.Resource("/groups");
  EXPECT_FALSE(list.contains("0"));
  EXPECT_EQ(list.size(), 5u);

  EXPECT_EQ(put("/groups/9/action", {{"on", true}}),
            json::parse(R"([{"error":{"type":3,"address":"/groups/9/action",
                "description":"resource, /groups/9/action, not available"}}])"));
}

// Recalling a scene gives its lights their stored states; the list leaves the states out, the
// scene itself has them; scenes come and go by the control interface.
TEST_F(SimRecordsTest, SceneRecallAppliesItsStoredLightStates) {
  const json list = sim.Resource("/scenes");
  ASSERT_TRUE(list.contains("LivRelax0000001"));
  ASSERT_TRUE(list.contains("LivRelax0000002"));
  EXPECT_EQ(list["LivRelax0000001"]["name"], list["LivRelax0000002"]["name"]);
  EXPECT_FALSE(list["LivRelax0000002"].contains("lightstates"));
  EXPECT_TRUE(sim.Scene("LivRelax0000002").contains("lightstates"));

  EXPECT_EQ(put("/groups/1/action", {{"scene", "LivRelax0000002"}}),
            json::parse(R"([{"success":{"/groups/1/action/scene":"LivRelax0000002"}}])"));
  const json ceiling = sim.Light(1)["state"];
  EXPECT_EQ(ceiling["on"], true);
  EXPECT_EQ(ceiling["bri"], 77);
  EXPECT_EQ(ceiling["xy"], json({0.5612, 0.4042}));
  EXPECT_EQ(ceiling["colormode"], "xy");
  EXPECT_EQ(sim.Light(5)["state"]["on"], false);
  EXPECT_EQ(sim.Group(1)["state"], json::parse(R"({"all_on":false,"any_on":true})"));

  ASSERT_TRUE(sim.PutScene({{"id", "TestScene000001"},
                            {"name", "Test"},
                            {"group", "2"},
                            {"lightstates", {{"2", {{"on", true}, {"ct", 200}}}}}}));
  EXPECT_EQ(sim.Scene("TestScene000001")["type"], "GroupScene");
  EXPECT_EQ(sim.Scene("TestScene000001")["lights"], json({"2"}));
  ASSERT_EQ(put("/groups/0/action", {{"scene", "TestScene000001"}}).size(), 1u);
  EXPECT_EQ(sim.Light(2)["state"]["ct"], 200);
  ASSERT_TRUE(sim.DeleteScene("TestScene000001"));
  EXPECT_EQ(put("/groups/0/action", {{"scene", "TestScene000001"}})[0]["error"]["type"], 7);
}

}  // namespace
}  // namespace tarvel::testing
