/*
 * Feeds short lists of light commands through MergeInto, oldest first, and compares the body that
 * ChangeBody makes of the result with the JSON expected for the bridge. One table holds the cases
 * and one loop runs them. They pin which fields a later command replaces, which it adds to, and
 * which it drops because they no longer fit, as when off or a scene follows a colour.
 */
#include "src/devices/light_change.h"

#include <gtest/gtest.h>

namespace tarvel::router {
namespace {

LightChange level(uint8_t bri) { return LightChange{.on = true, .bri = bri}; }

TEST(LightChangeTest, LaterCommandsMergeIntoTheWaitingChange) {
  const struct {
    const char* name;
    // The order within a list matters: a colour and level followed by a scene leave only the
    // transition time and the scene, with even on gone, while a scene followed by level 50 keeps
    // both.
    std::vector<LightChange> commands;
    const char* body;
  } cases[] = {
      {"a later level replaces the earlier", {level(10), level(200)}, R"({"on":true,"bri":200})"},
      {"hue and saturation go out together",
       {LightChange{.on = true, .hue = 1000}, LightChange{.on = true, .sat = 200}},
       R"({"on":true,"hue":1000,"sat":200})"},
      {"xy replaces hue and saturation",
       {LightChange{.on = true, .hue = 1000, .sat = 200},
        LightChange{.on = true, .xy = std::array<float, 2>{0.64f, 0.33f}}},
       R"({"on":true,"xy":[0.64,0.33]})"},
      {"an alert is not lost to a later level",
       {LightChange{.on = true, .alert = "select"}, level(50)},
       R"({"on":true,"bri":50,"alert":"select"})"},
      {"off drops what an off light refuses",
       {LightChange{.on = true, .bri = 50, .effect = "colorloop"},
        LightChange{.on = false, .transitiontime = 20}},
       R"({"on":false,"transitiontime":20})"},
      {"on after off", {LightChange{.on = false}, level(80)}, R"({"on":true,"bri":80})"},
      {"a relative brightness replaces an absolute one",
       {level(80), LightChange{.briInc = -254, .transitiontime = 50}},
       R"({"on":true,"bri_inc":-254,"transitiontime":50})"},
      {"the later transition time wins",
       {LightChange{.on = true, .transitiontime = 4}, LightChange{.on = true, .transitiontime = 9}},
       R"({"on":true,"transitiontime":9})"},
      {"a scene replaces the colour and level waiting for a room",
       {LightChange{.on = true, .bri = 10, .hue = 5, .sat = 3, .transitiontime = 4},
        LightChange{.scene = "LivRelax1"}},
       R"({"transitiontime":4,"scene":"LivRelax1"})"},
      {"a level after a scene goes out with it",
       {LightChange{.scene = "s1"}, level(50)},
       R"({"on":true,"bri":50,"scene":"s1"})"},
      {"off after a scene leaves the off",
       {LightChange{.scene = "s1"}, LightChange{.on = false}},
       R"({"on":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LightChange merged;
    for (const LightChange& command : c.commands) MergeInto(merged, command);
    // Compared as text, so the order of the keys counts too, and 0.64f has to be written as 0.64.
    EXPECT_EQ(ChangeBody(merged).dump(), c.body);
  }
}

}  // namespace
}  // namespace tarvel::router
