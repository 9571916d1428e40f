// Contact sensors as things, their numbers, and the scenes the v2 resources add.
#include "src/things/contact_things.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/things/contact_numbers.h"
#include "src/things/v2_scene_choices.h"

namespace tarvel::model {
namespace {

const hue::ContactSensorInfo kDoor{.deviceId = "faac7940",
                                   .name = "Front door",
                                   .modelId = "SOC001",
                                   .manufacturer = "Signify Netherlands B.V.",
                                   .swVersion = "2.67.9",
                                   .contactId = "c",
                                   .powerId = "p",
                                   .tamperId = "t",
                                   .open = true,
                                   .battery = 80,
                                   .tampered = false};

TEST(ContactThingsTest, AContactSensorIsDescribedAsASensorWithBatteryAndContact) {
  const auto thing = ContactThing(kDoor, 3);
  EXPECT_EQ(thing.Address, "c3");
  EXPECT_EQ(thing.ProductName, "Front door");
  EXPECT_EQ(thing.ProductId, "SOC001");
  EXPECT_EQ(thing.Alias, "SOC001");
  EXPECT_EQ(thing.ProductHash, "Signify Netherlands B.V._SOC001");
  EXPECT_EQ(thing.ManufacturerId, "Signify Netherlands B.V.");
  EXPECT_EQ(thing.DeviceId, "faac7940");
  EXPECT_EQ(thing.SwVersion, "2.67.9");
  EXPECT_EQ(thing.PowerSource, "battery");
  ASSERT_TRUE(thing.Services);
  ASSERT_EQ(thing.Services->size(), 2u);
  const auto& battery = (*thing.Services)[0];
  EXPECT_EQ(battery.Name, "battery");
  EXPECT_EQ(battery.Address, "/rt:dev/rn:hue/ad:1/sv:battery/ad:c3_0");
  const auto& contact = (*thing.Services)[1];
  EXPECT_EQ(contact.Name, "sensor_contact");
  EXPECT_EQ(contact.Alias, "Contact sensor");
  EXPECT_EQ(contact.Address, "/rt:dev/rn:hue/ad:1/sv:sensor_contact/ad:c3_0");
  ASSERT_TRUE(contact.Props);
  EXPECT_TRUE(contact.Props->empty());
  ASSERT_TRUE(contact.Interfaces);
  ASSERT_EQ(contact.Interfaces->size(), 2u);
  EXPECT_EQ((*contact.Interfaces)[0].MsgType, "cmd.open.get_report");
  EXPECT_EQ((*contact.Interfaces)[0].ValueType, "null");
  EXPECT_EQ((*contact.Interfaces)[1].MsgType, "evt.open.report");
  EXPECT_EQ((*contact.Interfaces)[1].ValueType, "bool");

  const ListReportRecord record = ContactListRecord(kDoor, 3);
  EXPECT_EQ(record.Address, "c3");
  EXPECT_EQ(record.Alias, " Signify Netherlands B.V. SOC001 Front door");
}

TEST(ContactThingsTest, ContactAddresses) {
  const struct {
    const char* address;
    std::optional<int> number;
  } cases[] = {{"c1", 1},
               {"c12_0", 12},
               {"c0", std::nullopt},
               {"c", std::nullopt},
               {"s1", std::nullopt},
               {"c-1", std::nullopt},
               {"c1x", std::nullopt},
               {"lc1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ContactNumberOf(c.address), c.number) << c.address;
}

TEST(ContactNumbersTest, NumbersAreGivenOnceAndKeptInTheFile) {
  const std::string dir = testing::TempDir() + "/contact-numbers-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/data/contact_sensors.json";
  {
    ContactNumbers numbers(path);
    EXPECT_EQ(numbers.NumberFor("a"), 1);
    EXPECT_EQ(numbers.NumberFor("b"), 2);
    EXPECT_EQ(numbers.NumberFor("a"), 1);
  }
  ContactNumbers again(path);
  EXPECT_EQ(again.NumberFor("b"), 2);
  EXPECT_EQ(again.NumberFor("c"), 3);
  EXPECT_EQ(again.DeviceOf(1), "a");

  // A corrupt file starts afresh; odd entries are skipped without losing the rest.
  std::ofstream(path) << "{not json";
  EXPECT_EQ(ContactNumbers(path).NumberFor("z"), 1);
  const ContactNumberMap map = ContactNumberMap::FromJson(nlohmann::json::parse(
      R"({"next": 2, "devices": {"a": 4, "b": "5", "c": 0, "": 7, "d": null}})"));
  EXPECT_EQ(map.byDevice, (std::map<std::string, int>{{"a", 4}}));
  EXPECT_EQ(map.next, 5) << "never behind a number given";
  std::filesystem::remove_all(dir);
}

TEST(V2SceneChoicesTest, EffectsFollowTheLightsScenesOnce) {
  hue::HueLight light;
  light.id = 1;
  light.state.hasBri = light.state.hasXy = true;  // a colour light: "colorloop" of its own
  auto thing = LightThing(light, 255);
  const hue::LightEffects effects{"v2", {"candle", "colorloop", "fire"}, true, ""};
  AddLightEffects(thing, &effects);
  AddLightEffects(thing, nullptr);
  for (const auto& service : *thing.Services) {
    if (service.Name != "scene_ctrl") continue;
    EXPECT_EQ(service.Props->at("sup_scenes"),
              nlohmann::ordered_json::parse(
                  R"(["none", "select", "lselect", "colorloop", "candle", "fire"])"));
  }
}

TEST(V2SceneChoicesTest, SmartScenesFollowTheRoomsScenesNumberedWhenTheyRepeat) {
  GroupThingInfo room{.id = 1, .scenes = {{"Relax", "a"}, {"Natural light", "b"}}};
  AddSmartScenes(
      room, {{"s1", "Natural light"}, {"s2", "none"}, {"s3", "Natural light"}, {"s4", "Wake up"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& scene : room.scenes) got.emplace_back(scene.name, scene.id);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Relax", "a"},
                     {"Natural light", "b"},
                     {"Natural light (2)", "smart_scene/s1"},
                     {"none (2)", "smart_scene/s2"},
                     {"Natural light (3)", "smart_scene/s3"},
                     {"Wake up", "smart_scene/s4"}}));
  EXPECT_EQ(SmartSceneIdOf("smart_scene/s4"), "s4");
  EXPECT_EQ(SmartSceneIdOf("LivBright000001"), std::nullopt);
  EXPECT_EQ(SmartSceneIdOf("smart_scene/"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::model
