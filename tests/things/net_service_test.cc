// The thing descriptors the network service sends and its thing address rule. Descriptors are
// compared as the full wire text the bus writer produces.
#include "src/things/net_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_writer.h"

namespace {

using ojson = nlohmann::ordered_json;
using tarvel::model::LightThing;
using tarvel::model::ParseThingAddress;
using tarvel::model::SensorThing;

std::string wire(const ojson& value) {
  std::string out;
  EXPECT_TRUE(tesk::WriteJson(value, out));
  return out;
}

// The expected form, written out in member order, through the same writer.
std::string expected(const char* text) { return wire(ojson::parse(text)); }

template <class T>
std::string actual(const T& record) {
  return wire(ojson(record));
}

hue::HueLight livingCeiling(int id) {
  hue::HueLight l;
  l.id = id;
  l.name = "Living Ceiling";
  l.modelid = "LCA001";
  l.manufacturername = "Signify Netherlands B.V.";
  l.uniqueid = "00:17:88:01:08:de:ad:29-0b";
  l.swversion = "1.76.10";
  l.productid = "Philips-LCA001-4-A19ECLv6";
  l.state.on = true;
  l.state.bri = 254;
  return l;
}

hue::HueSensor motionSensorPart(int id, const char* type) {
  hue::HueSensor s;
  s.id = id;
  s.type = type;
  s.name = "Hall Sensor";
  s.modelid = "SML001";
  s.manufacturername = "Philips";
  s.uniqueid = "00:17:88:01:02:de:ad:02-02-0406";
  s.swversion = "6.1.0.18912";
  s.config = {{"battery", 100}};
  return s;
}

constexpr const char* kLightThing255 = R"({
  "integr_id": "", "address": "l3", "type": "",
  "product_hash": "Signify Netherlands B.V._Philips-LCA001-4-A19ECLv6",
  "alias": "Philips-LCA001-4-A19ECLv6", "comm_tech": "hue",
  "product_id": "Philips-LCA001-4-A19ECLv6", "product_name": "Living Ceiling",
  "manufacturer_id": "Signify Netherlands B.V.", "device_id": "00:17:88:01:08:de:ad:29-0b",
  "hw_ver": "1", "sw_ver": "1.76.10", "power_source": "ac", "wakeup_interval": "-1",
  "security": "", "tags": null, "groups": ["ch_0"], "prop_set": null,
  "tech_specific_props": null,
  "services": [
    {"name": "out_lvl_switch", "alias": "Light control",
     "address": "/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0", "enabled": true,
     "groups": ["ch_0"], "props": {"max_lvl": 255, "min_lvl": 0}, "tags": null,
     "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.binary.set", "val_t": "bool", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.set", "val_t": "int", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.start", "val_t": "string", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.stop", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.lvl.report", "val_t": "int", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.binary.report", "val_t": "bool", "ver": "1"}]},
    {"name": "scene_ctrl", "alias": "Alert scene",
     "address": "/rt:dev/rn:hue/ad:1/sv:scene_ctrl/ad:l3_0", "enabled": true,
     "groups": ["ch_0"], "props": {"sup_scenes": ["none", "select", "lselect", "colorloop"]},
     "tags": null, "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.scene.set", "val_t": "string", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.scene.get_report", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.scene.report", "val_t": "string", "ver": "1"}]},
    {"name": "color_ctrl", "alias": "Color control",
     "address": "/rt:dev/rn:hue/ad:1/sv:color_ctrl/ad:l3_0", "enabled": true,
     "groups": ["ch_0"], "props": {"sup_components": ["hue", "sat", "red", "green", "blue"]},
     "tags": null, "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.color.set", "val_t": "int_map", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.color.get_report", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.color.report", "val_t": "int_map", "ver": "1"}]}]
})";

TEST(NetServiceThingTest, LightOffersSwitchSceneAndColorWithItsProductIdAsAlias) {
  EXPECT_EQ(actual(LightThing(livingCeiling(3), 255)), expected(kLightThing255));
}

TEST(NetServiceThingTest, LightAnnouncesTheDimmerMaximumInUse) {
  std::string hundred = kLightThing255;
  hundred.replace(hundred.find("\"max_lvl\": 255"), 14, "\"max_lvl\": 100");
  EXPECT_EQ(actual(LightThing(livingCeiling(3), 100)), expected(hundred.c_str()));
}

// A light that has a colour temperature takes "temp" too; the rest of its report is as above.
TEST(NetServiceThingTest, ColourComponentsFollowTheLightsRecord) {
  struct Case {
    const char* record;  // a recorded bridge answer, or the record itself
    bool temp;
  };
  const Case cases[] = {
      {"light-color-temperature-node-hue-api.json", true},  // white ambiance: ct, no xy
      {"light-extended-color-node-hue-api.json", true},
      {"light-color-livingcolors-node-hue-api.json", false},  // xy, no ct
      {R"({"state":{"on":true,"bri":254,"alert":"none"},"type":"Dimmable light"})", false},
      {R"({"state":{"on":true,"ct":null},"type":"Dimmable light"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    std::string text = c.record;
    if (text.front() != '{') {
      std::ifstream file(std::string(TARVEL_TESTDATA_DIR "/") + c.record);
      text.assign(std::istreambuf_iterator<char>(file), {});
    }
    const hue::HueLight light = hue::ReadLight(4, ojson::parse(text));
    const ojson thing = ojson(LightThing(light, 255));
    ojson components = ojson::array({"hue", "sat", "red", "green", "blue"});
    if (c.temp) components.push_back("temp");
    EXPECT_EQ(thing["services"][2]["props"]["sup_components"], components);
    // Nothing else of the report depends on it.
    ojson withoutColour = thing;
    withoutColour["services"][2]["props"].erase("sup_components");
    hue::HueLight plain = light;
    plain.state.hasCt = false;
    ojson plainThing = ojson(LightThing(plain, 255));
    plainThing["services"][2]["props"].erase("sup_components");
    EXPECT_EQ(withoutColour, plainThing);
  }
}

// The thing fields every sensor of the motion sensor shares; %s is the services.
std::string sensorThing(const char* services) {
  std::string text = R"({
    "integr_id": "", "address": "s7", "type": "", "product_hash": "Philips_SML001",
    "alias": "SML001", "comm_tech": "hue", "product_id": "SML001",
    "product_name": "Hall Sensor", "manufacturer_id": "Philips",
    "device_id": "00:17:88:01:02:de:ad:02-02-0406", "hw_ver": "1", "sw_ver": "6.1.0.18912",
    "power_source": "battery", "wakeup_interval": "-1", "security": "", "tags": null,
    "groups": ["ch_0"], "prop_set": null, "tech_specific_props": null, "services": %s})";
  text.replace(text.find("%s"), 2, services);
  return expected(text.c_str());
}

constexpr const char* kBattery = R"(
  {"name": "battery", "alias": "battery", "address": "/rt:dev/rn:hue/ad:1/sv:battery/ad:s7_0",
   "enabled": true, "groups": ["ch_0"], "props": {}, "tags": null, "prop_set_ref": "",
   "interfaces": [
     {"intf_t": "in", "msg_t": "cmd.lvl.get_report", "val_t": "null", "ver": "1"},
     {"intf_t": "out", "msg_t": "evt.lvl.report", "val_t": "int", "ver": "1"},
     {"intf_t": "out", "msg_t": "evt.alarm.report", "val_t": "str_map", "ver": "1"}]})";

struct SensorCase {
  const char* name;
  const char* type;
  const char* secondService;  // empty: battery alone
};

const SensorCase kSensorCases[] = {
    {"Switch", "ZLLSwitch", R"(
      {"name": "scene_ctrl", "alias": "Alert scene",
       "address": "/rt:dev/rn:hue/ad:1/sv:scene_ctrl/ad:s7_0", "enabled": true,
       "groups": ["ch_0"], "props": {"sup_scenes": []}, "tags": null, "prop_set_ref": "",
       "interfaces": [
         {"intf_t": "in", "msg_t": "cmd.scene.set", "val_t": "string", "ver": "1"},
         {"intf_t": "in", "msg_t": "cmd.scene.get_report", "val_t": "null", "ver": "1"},
         {"intf_t": "out", "msg_t": "evt.scene.report", "val_t": "string", "ver": "1"}]})"},
    {"Presence", "ZLLPresence", R"(
      {"name": "sensor_presence", "alias": "Motion sensor",
       "address": "/rt:dev/rn:hue/ad:1/sv:sensor_presence/ad:s7_0", "enabled": true,
       "groups": ["ch_0"], "props": {}, "tags": null, "prop_set_ref": "",
       "interfaces": [
         {"intf_t": "in", "msg_t": "cmd.presence.get_report", "val_t": "null", "ver": "1"},
         {"intf_t": "out", "msg_t": "evt.presence.report", "val_t": "bool", "ver": "1"}]})"},
    {"Temperature", "ZLLTemperature", R"(
      {"name": "sensor_temp", "alias": "Temperature sensor",
       "address": "/rt:dev/rn:hue/ad:1/sv:sensor_temp/ad:s7_0", "enabled": true,
       "groups": ["ch_0"], "props": {"sup_units": ["C"]}, "tags": null, "prop_set_ref": "",
       "interfaces": [
         {"intf_t": "in", "msg_t": "cmd.sensor.get_report", "val_t": "string", "ver": "1"},
         {"intf_t": "out", "msg_t": "evt.sensor.report", "val_t": "float", "ver": "1"}]})"},
    {"LightLevel", "ZLLLightLevel", R"(
      {"name": "sensor_lumin", "alias": "Light level sensor",
       "address": "/rt:dev/rn:hue/ad:1/sv:sensor_lumin/ad:s7_0", "enabled": true,
       "groups": ["ch_0"], "props": {"sup_units": ["Lux"]}, "tags": null, "prop_set_ref": "",
       "interfaces": [
         {"intf_t": "in", "msg_t": "cmd.sensor.get_report", "val_t": "string", "ver": "1"},
         {"intf_t": "out", "msg_t": "evt.sensor.report", "val_t": "float", "ver": "1"}]})"},
    {"DaylightHasBatteryAlone", "Daylight", ""},
    {"HueTapHasBatteryAlone", "ZGPSwitch", ""},
};

class SensorThingTest : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorThingTest, BatteryFirstThenTheServiceOfItsType) {
  const SensorCase& c = GetParam();
  std::string services = std::string("[") + kBattery;
  if (*c.secondService != '\0') services += std::string(",") + c.secondService;
  services += "]";
  EXPECT_EQ(actual(SensorThing(motionSensorPart(7, c.type))), sensorThing(services.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Types, SensorThingTest, ::testing::ValuesIn(kSensorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetServiceListTest, RecordWritesItsFourKeysInOrder) {
  const tarvel::model::ListReportRecord record{"l3", "M X Lamp", "", ""};
  EXPECT_EQ(actual(record), R"({"address":"l3","alias":"M X Lamp","power_source":"","hash":""})");
}

constexpr const char* kRoomThing = R"json({
  "integr_id": "", "address": "g1", "type": "", "product_hash": "hue_group",
  "alias": "Room", "comm_tech": "hue", "product_id": "Room",
  "product_name": "Living \"room\" \ud83d\udecb", "manufacturer_id": "", "device_id": "",
  "hw_ver": "1", "sw_ver": "", "power_source": "ac", "wakeup_interval": "-1",
  "security": "", "tags": null, "groups": ["ch_0"], "prop_set": null,
  "tech_specific_props": null,
  "services": [
    {"name": "out_lvl_switch", "alias": "Light control",
     "address": "/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:g1_0", "enabled": true,
     "groups": ["ch_0"], "props": {"max_lvl": 100, "min_lvl": 0}, "tags": null,
     "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.binary.set", "val_t": "bool", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.set", "val_t": "int", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.start", "val_t": "string", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.lvl.stop", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.lvl.report", "val_t": "int", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.binary.report", "val_t": "bool", "ver": "1"}]},
    {"name": "color_ctrl", "alias": "Color control",
     "address": "/rt:dev/rn:hue/ad:1/sv:color_ctrl/ad:g1_0", "enabled": true,
     "groups": ["ch_0"],
     "props": {"sup_components": ["hue", "sat", "red", "green", "blue", "temp"]},
     "tags": null, "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.color.set", "val_t": "int_map", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.color.get_report", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.color.report", "val_t": "int_map", "ver": "1"}]},
    {"name": "scene_ctrl", "alias": "Alert scene",
     "address": "/rt:dev/rn:hue/ad:1/sv:scene_ctrl/ad:g1_0", "enabled": true,
     "groups": ["ch_0"], "props": {"sup_scenes": ["none", "colorloop", "Bright", "Relax", "Relax (2)"]},
     "tags": null, "prop_set_ref": "",
     "interfaces": [
       {"intf_t": "in", "msg_t": "cmd.scene.set", "val_t": "string", "ver": "1"},
       {"intf_t": "in", "msg_t": "cmd.scene.get_report", "val_t": "null", "ver": "1"},
       {"intf_t": "out", "msg_t": "evt.scene.report", "val_t": "string", "ver": "1"}]}]
})json";

TEST(NetServiceThingTest, RoomOffersSwitchColourAndItsScenesWithItsTypeAsAlias) {
  const tarvel::model::GroupThingInfo room{
      .id = 1,
      .name = "Living \"room\" \xF0\x9F\x9B\x8B",
      .type = "Room",
      .hasColorTemperature = true,
      .scenes = {{"Bright", "a"}, {"Relax", "b"}, {"Relax (2)", "c"}}};
  EXPECT_EQ(actual(tarvel::model::GroupThing(room, 100)), expected(kRoomThing));

  // Without a light that takes a colour temperature, and without scenes.
  std::string plain = kRoomThing;
  for (const std::string cut : {", \"temp\"", ", \"Bright\", \"Relax\", \"Relax (2)\""}) {
    plain.erase(plain.find(cut), cut.size());
  }
  EXPECT_EQ(actual(tarvel::model::GroupThing(
                tarvel::model::GroupThingInfo{.id = 1, .name = room.name, .type = "Room"}, 100)),
            expected(plain.c_str()));
}

TEST(NetServiceAddressTest, LeadingGNamesARoomOrZoneByDigitsOnly) {
  const struct {
    const char* address;
    bool ok;
  } cases[] = {{"g3", true},   {"g0", true},   {"g", false},
               {"g-1", false}, {"g+1", false}, {"g3_0", false},
               {"gx", false},  {"g 3", false}, {"g99999999999", false}};
  for (const auto& c : cases) {
    const auto ref = ParseThingAddress(c.address);
    ASSERT_EQ(ref.has_value(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_TRUE(ref->isGroup) << c.address;
    EXPECT_FALSE(ref->isLight) << c.address;
  }
  // An "l" anywhere still makes a light, as before rooms existed.
  EXPECT_FALSE(ParseThingAddress("gl3").has_value());
  EXPECT_EQ(ParseThingAddress("g12")->id, 12);
}

struct AddressCase {
  const char* address;
  bool ok;
  bool isLight;
  int id;
};

TEST(NetServiceAddressTest, AnyLMakesALightAndTheRestMustBeDecimal) {
  const AddressCase cases[] = {
      {"l12", true, true, 12},
      {"l0", true, true, 0},
      {"s7", true, false, 7},
      {"7", true, false, 7},
      {"7s", true, false, 7},
      {"sl3", false, false, 0},
      {"l12_0", false, false, 0},
      {"s7_0", false, false, 0},
      {"x5", false, false, 0},
      {"", false, false, 0},
      {"l", false, false, 0},
      {"s", false, false, 0},
      {"l 3", false, false, 0},
      {"l3 ", false, false, 0},
      {"l99999999999", false, false, 0},  // beyond int
  };
  for (const AddressCase& c : cases) {
    const auto ref = ParseThingAddress(c.address);
    ASSERT_EQ(ref.has_value(), c.ok) << "\"" << c.address << "\"";
    if (!c.ok) {
      EXPECT_NE(ref.error().text.find(c.address), std::string::npos) << ref.error().text;
      continue;
    }
    EXPECT_EQ(ref->isLight, c.isLight) << c.address;
    EXPECT_EQ(ref->id, c.id) << c.address;
  }
}

}  // namespace
