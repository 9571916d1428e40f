// Which groups are rooms and zones, the names their scenes are offered under, and what a
// room's description holds.
#include "src/things/group_things.h"

#include <gtest/gtest.h>

namespace tarvel::model {
namespace {

hue::HueScene groupScene(const char* id, const char* name, const char* group) {
  return hue::HueScene{id, name, "GroupScene", group};
}

TEST(GroupThingsTest, OnlyRoomsAndZonesBecomeThings) {
  for (const char* type : {"Room", "Zone"}) {
    EXPECT_TRUE(IsRoomOrZone(hue::HueGroup{.type = type})) << type;
  }
  for (const char* type : {"LightGroup", "Entertainment", "LightSource", "Luminaire", "room", ""}) {
    EXPECT_FALSE(IsRoomOrZone(hue::HueGroup{.type = type})) << type;
  }
}

TEST(GroupThingsTest, SceneNamesAreOfferedOnceEachInIdOrder) {
  const struct {
    const char* name;
    std::vector<hue::HueScene> scenes;
    std::vector<SceneChoice> offered;
  } cases[] = {
      {"repeats are numbered in id order whatever the bridge's order",
       {groupScene("b", "Relax", "1"), groupScene("c", "Relax", "1"),
        groupScene("a", "Relax", "1")},
       {{"Relax", "a"}, {"Relax (2)", "b"}, {"Relax (3)", "c"}}},
      {"a scene really named with a number keeps it",
       {groupScene("a", "Relax", "1"), groupScene("b", "Relax", "1"),
        groupScene("c", "Relax (2)", "1")},
       {{"Relax", "a"}, {"Relax (3)", "b"}, {"Relax (2)", "c"}}},
      {"later repeats go on past a number a scene really has",
       {groupScene("a", "Relax", "1"), groupScene("b", "Relax", "1"),
        groupScene("c", "Relax (3)", "1"), groupScene("d", "Relax", "1"),
        groupScene("e", "Relax", "1")},
       {{"Relax", "a"}, {"Relax (2)", "b"}, {"Relax (3)", "c"}, {"Relax (4)", "d"},
        {"Relax (5)", "e"}}},
      {"the effect names are taken",
       {groupScene("a", "none", "1"), groupScene("b", "colorloop", "1")},
       {{"none (2)", "a"}, {"colorloop (2)", "b"}}},
      {"other groups, light scenes and the scenes of a group that is gone are left out",
       {groupScene("a", "Bright", "2"), hue::HueScene{"b", "Reading", "LightScene", ""},
        groupScene("c", "Sunset", "9"), groupScene("d", "Odd", "x1"),
        hue::HueScene{"e", "Untyped", "", "1"}},
       {}},
      {"odd names pass unchanged",
       {groupScene("a", "Say \"hi\" \xF0\x9F\x98\x80", "1"), groupScene("b", "", "1"),
        groupScene("c", std::string(200, 'x').c_str(), "1")},
       {{"Say \"hi\" \xF0\x9F\x98\x80", "a"}, {"", "b"}, {std::string(200, 'x'), "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GroupSceneChoices(1, c.scenes), c.offered);
  }
}

TEST(GroupThingsTest, ColourTemperatureWhenOneOfItsLightsHasOne) {
  hue::HueLight ct;
  ct.id = 2;
  ct.state.ct = 366;
  hue::HueLight plug;
  plug.id = 4;
  const std::vector<hue::HueLight> lights{ct, plug};
  const std::vector<hue::HueGroup> groups{
      {.id = 1, .name = "Hall", .type = "Room", .lights = {4, 2}},
      {.id = 2, .name = "Plugs", .type = "Zone", .lights = {4, 99}},
      {.id = 3, .name = "Empty", .type = "Room"},
      {.id = 4, .name = "App group", .type = "LightGroup", .lights = {2}}};
  const std::vector<hue::HueScene> scenes{groupScene("s1", "Night", "3")};
  const auto things = DescribeRoomsAndZones(groups, scenes, lights);
  ASSERT_EQ(things.size(), 3u);
  EXPECT_EQ(things[0], (GroupThingInfo{1, "Hall", "Room", true, {}}));
  EXPECT_EQ(things[1], (GroupThingInfo{2, "Plugs", "Zone", false, {}}));
  EXPECT_EQ(things[2], (GroupThingInfo{3, "Empty", "Room", false, {{"Night", "s1"}}}));
  EXPECT_EQ(SceneIdByName(things[2], "Night"), "s1");
  EXPECT_FALSE(SceneIdByName(things[2], "night").has_value());
  EXPECT_FALSE(SceneIdByName(things[2], "none").has_value());
}

}  // namespace
}  // namespace tarvel::model
