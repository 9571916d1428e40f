/*
 * Checks how v2 JSON answers become resource records, how records from several answers are joined
 * into one view, and how event text becomes a list of changes. Data goes through ReadV2Resources
 * once per answer, MergeV2Resources gathers the results in one V2Resources, and BuildV2View joins
 * them by id; ReadV2DeviceEvents stands apart and needs no earlier state. Merging has to come
 * before building, since a contact sensor's name, state, battery and tamper arrive in different
 * answers. Input is either a recorded answer from the test data directory or inline JSON for
 * shapes worth pinning down one by one.
 */
#include "hue/v2_resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hue/v2_view.h"

namespace hue {
namespace {

// A file that cannot be opened leaves the text empty, so a missing sample shows up here under its
// file name and not as a puzzling parse error later on. The failure is not fatal: the caller still
// gets the empty string.
std::string sample(const std::string& file) {
  std::ifstream in(std::string(TARVEL_TESTDATA_DIR) + "/v2/" + file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << file;
  return text.str();
}

// For bodies that must parse. A refusal is recorded with the body, then an empty V2Resources is
// returned so that the calling test can go on; tests that expect a refusal call ReadV2Resources
// themselves.
V2Resources read(std::string_view body) {
  auto resources = ReadV2Resources(body);
  EXPECT_TRUE(resources.has_value()) << body;
  return resources.value_or(V2Resources{});
}

// The contact sensor of the recorded answers, as its device resource lists it (the recorded
// set has no device answer: this one follows the bridge's shape).
constexpr const char* kContactDevice = R"({"errors": [], "data": [{
  "id": "faac7940-a303-4e8e-9f06-075fffb7229c", "type": "device",
  "product_data": {"model_id": "SOC001", "manufacturer_name": "Signify Netherlands B.V.",
                   "product_name": "Hue secure contact sensor", "software_version": "2.67.9"},
  "metadata": {"name": "Front door", "archetype": "unknown_archetype"},
  "services": [{"rid": "bcaee909-1b37-454b-814d-9928776ad350", "rtype": "contact"},
               {"rid": "6c2ef541-fe03-4cae-ac60-3edcaa93b33e", "rtype": "tamper"},
               {"rid": "5d6e5d7a-0000-4000-8000-000000000001",
                "rtype": "zigbee_connectivity"}]}]})";

TEST(V2ResourcesTest, RecordedAnswersAreRead) {
  const V2Resources contact = read(sample("resource-contact-openhab-2023.json"));
  ASSERT_EQ(contact.contacts.size(), 1u);
  // The last field is the open flag: false means closed, the opposite of the true that
  // "no_contact" gives in the event test below.
  EXPECT_EQ(contact.contacts[0], (V2Contact{"bcaee909-1b37-454b-814d-9928776ad350",
                                            "faac7940-a303-4e8e-9f06-075fffb7229c", false}));

  const V2Resources power = read(sample("resource-device-power-openhab-2023.json"));
  ASSERT_EQ(power.powers.size(), 3u);
  EXPECT_EQ(power.powers[0].idV1, "/sensors/110");
  EXPECT_EQ(power.powers[2].batteryLevel, 20);

  // The newest report holds, whatever the order: "not_tampered" of 2023-01-01T00:00:00.001Z.
  const V2Resources tamper = read(sample("resource-tamper-openhab-2023.json"));
  ASSERT_EQ(tamper.tampers.size(), 1u);
  EXPECT_EQ(tamper.tampers[0].tampered, false);
  EXPECT_EQ(tamper.tampers[0].source, "battery_door");

  const V2Resources smart = read(sample("resource-smart-scene-openhab-2023.json"));
  ASSERT_EQ(smart.smartScenes.size(), 1u);
  EXPECT_EQ(smart.smartScenes[0],
            (V2SmartScene{"0707ec71-8d7a-4bf8-91ca-71db273ddfe9", "Natural light",
                          "1166743f-fe3d-47d1-bd7d-b5bb378098cc", "room", false}));
  // The streamed front() is evaluated only when the check fails, that is when skipped has an
  // entry, so it is not called on an empty list.
  for (const auto* answer : {&contact, &power, &tamper, &smart}) {
    EXPECT_TRUE(answer->skipped.empty()) << answer->skipped.front();
  }
}

TEST(V2ResourcesTest, AnswersThatAreNoResourceListFail) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // The top level must be an object, so "[]" gets the same text as "<html>" although it is valid
  // JSON. Errors are looked at before data: the "refused" case has a data list and "refused oddly"
  // has none, yet both report the refusal. An error entry that is no object, such as 7, gets the
  // placeholder description.
  const Case cases[] = {
      {"not JSON", "<html>", "v2 answer is not JSON"},
      {"a list", "[]", "v2 answer is not JSON"},
      {"no data", R"({"errors": []})", "v2 answer without data"},
      {"data not a list", R"({"data": {}})", "v2 answer without data"},
      {"refused", R"({"errors": [{"description": "unauthorized user"}], "data": []})",
       "v2 answer refused: unauthorized user"},
      {"refused oddly", R"({"errors": [7]})", "v2 answer refused: (no description)"},
  };
  for (const Case& c : cases) {
    auto read = ReadV2Resources(c.body);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().text, c.error) << c.name;
  }
  // An empty list without errors is a valid answer, not a failure.
  EXPECT_TRUE(ReadV2Resources(R"({"data": []})").has_value());
}

// Odd entries cost only themselves: each is skipped with a note, the rest is read.
TEST(V2ResourcesTest, OddEntriesAreSkippedWithANote) {
  struct Case {
    const char* name;
    const char* entry;
    const char* note;  // the note's start
  };
  // The notes tell three states apart: "null" for a field present as null, "missing" for an absent
  // one and "odd" for a wrong type or unknown value. They start with type and id, except where one
  // of these is unusable or the type itself is not read.
  const Case cases[] = {
      {"no type", R"({"id": "a"})", "resource without type or id"},
      {"no id", R"({"type": "contact"})", "resource without type or id"},
      {"id not text", R"({"type": "contact", "id": 5})", "resource without type or id"},
      {"unknown type", R"({"type": "homekit", "id": "a"})", "homekit not read"},
      {"state null", R"({"type": "contact", "id": "a", "owner": {"rid": "d"},
                         "contact_report": {"state": null}})",
       "contact a: contact_report.state null"},
      {"state unknown", R"({"type": "contact", "id": "a", "owner": {"rid": "d"},
                            "contact_report": {"state": "ajar"}})",
       "contact a: contact_report.state odd"},
      {"battery as text", R"({"type": "device_power", "id": "a", "owner": {"rid": "d"},
                              "power_state": {"battery_level": "60"}})",
       "device_power a: power_state.battery_level odd"},
      {"effects not a list", R"({"type": "light", "id": "a", "id_v1": "/lights/1",
                                 "effects_v2": {"action": {"effect_values": "candle"}}})",
       "light a: effects_v2.action.effect_values odd"},
      {"id_v1 of another kind", R"({"type": "room", "id": "a", "id_v1": "/lights/1"})",
       "room a: id_v1 odd"},
      {"name missing", R"({"type": "smart_scene", "id": "a", "group": {"rid": "r",
                           "rtype": "room"}})",
       "smart_scene a: metadata.name missing"},
  };
  for (const Case& c : cases) {
    // A good zone follows the odd entry, so finding it proves that reading went on. Its
    // "/groups/4" must come out as the number 4.
    const std::string body = std::string(R"({"data": [)") + c.entry +
                             R"(, {"type": "zone", "id": "z", "id_v1": "/groups/4"}]})";
    const V2Resources got = read(body);
    ASSERT_FALSE(got.skipped.empty()) << c.name;
    EXPECT_TRUE(got.skipped.front().starts_with(c.note)) << c.name << ": " << got.skipped.front();
    ASSERT_FALSE(got.groups.empty()) << c.name;
    // The zone is looked for at the back because an odd room may itself leave a group in front of
    // it.
    EXPECT_EQ(got.groups.back(), (V2Group{"z", "zone", 4})) << c.name;
  }
}

// Four answers are needed for one sensor: the device gives name and model, and the others give
// state, tamper and battery. Contact and tamper are listed among the device's services, whereas
// the battery is reached through its owner id.
TEST(V2ViewTest, ContactSensorsJoinTheirStateBatteryAndTamper) {
  V2Resources all = read(std::string(kContactDevice));
  MergeV2Resources(all, read(sample("resource-contact-openhab-2023.json")));
  MergeV2Resources(all, read(sample("resource-tamper-openhab-2023.json")));
  // The device names no device_power: the one it owns is found by its owner.
  MergeV2Resources(all, read(R"({"data": [{"type": "device_power", "id": "p1",
      "owner": {"rid": "faac7940-a303-4e8e-9f06-075fffb7229c"},
      "power_state": {"battery_level": 87, "battery_state": "normal"}}]})"));
  const V2View view = BuildV2View(all);
  ASSERT_EQ(view.contacts.size(), 1u);
  const ContactSensorInfo& c = view.contacts[0];
  EXPECT_EQ(c.deviceId, "faac7940-a303-4e8e-9f06-075fffb7229c");
  EXPECT_EQ(c.name, "Front door");
  EXPECT_EQ(c.modelId, "SOC001");
  EXPECT_EQ(c.manufacturer, "Signify Netherlands B.V.");
  EXPECT_EQ(c.swVersion, "2.67.9");
  EXPECT_EQ(c.contactId, "bcaee909-1b37-454b-814d-9928776ad350");
  EXPECT_EQ(c.open, false);
  EXPECT_EQ(c.powerId, "p1");
  EXPECT_EQ(c.battery, 87);
  EXPECT_EQ(c.tamperId, "6c2ef541-fe03-4cae-ac60-3edcaa93b33e");
  // The recorded tamper answer holds several reports; the newest one says "not_tampered", hence
  // false.
  EXPECT_EQ(c.tampered, false);
}

// Each device fails for its own reason: "m" has a contact service but also a v1 sensor id, "l"
// offers only a light service, and "n" has null in place of its service list, which must not make
// the whole answer fail.
TEST(V2ViewTest, DevicesWithoutContactOrWithAV1SensorAreNoContactSensors) {
  const V2View view = BuildV2View(read(R"({"data": [
    {"type": "device", "id": "m", "id_v1": "/sensors/5", "metadata": {"name": "Hall"},
     "product_data": {"model_id": "SML001"}, "services": [{"rid": "c", "rtype": "contact"}]},
    {"type": "device", "id": "l", "metadata": {"name": "Lamp"},
     "product_data": {"model_id": "LCT015"}, "services": [{"rid": "x", "rtype": "light"}]},
    {"type": "device", "id": "n", "metadata": {"name": "Back door"},
     "product_data": {"model_id": "SOC001"}, "services": null}]})"));
  EXPECT_TRUE(view.contacts.empty());
}

// Five lights go in and two come out. "plain" has no effects, "only-none" has nothing left once
// "no_effect" is dropped, and "no-v1" lacks the number that serves as the map key.
TEST(V2ViewTest, LightEffectsByV1NumberWithoutNoEffect) {
  const V2View view = BuildV2View(read(R"({"data": [
    {"type": "light", "id": "new", "id_v1": "/lights/1",
     "effects": {"effect_values": ["no_effect", "candle"], "status": "no_effect"},
     "effects_v2": {"action": {"effect_values": ["no_effect", "candle", "fire", "prism"]},
                    "status": {"effect": "fire", "effect_values": ["no_effect", "fire"]}}},
    {"type": "light", "id": "old", "id_v1": "/lights/2",
     "effects": {"effect_values": ["no_effect", "candle", "candle"], "status": "candle"}},
    {"type": "light", "id": "plain", "id_v1": "/lights/3"},
    {"type": "light", "id": "only-none", "id_v1": "/lights/4",
     "effects_v2": {"action": {"effect_values": ["no_effect"]}}},
    {"type": "light", "id": "no-v1", "effects": {"effect_values": ["candle"]}}]})"));
  ASSERT_EQ(view.lightEffects.size(), 2u);
  // With both blocks present effects_v2 wins: the values come from its action list, not from the
  // shorter status list, and the current effect is "fire" although the older block says
  // "no_effect".
  EXPECT_EQ(view.lightEffects.at(1),
            (LightEffects{"new", {"candle", "fire", "prism"}, /*effectsV2=*/true, "fire"}));
  // The older block lists "candle" twice; it is kept once.
  EXPECT_EQ(view.lightEffects.at(2), (LightEffects{"old", {"candle"}, false, "candle"}));
}

// A scene names its group by v2 id, and the room with that id supplies the v1 number, here 3. The
// orphan is dropped because no group "gone" was read, and zone 9 gets no entry as no scene belongs
// to it.
TEST(V2ViewTest, SmartScenesByTheirGroupsV1NumberOrderedById) {
  V2Resources all = read(sample("resource-smart-scene-openhab-2023.json"));
  MergeV2Resources(all, read(R"({"data": [
    {"type": "room", "id": "1166743f-fe3d-47d1-bd7d-b5bb378098cc", "id_v1": "/groups/3"},
    {"type": "zone", "id": "z", "id_v1": "/groups/9"},
    {"type": "smart_scene", "id": "00-first", "metadata": {"name": "Wake up"},
     "group": {"rid": "1166743f-fe3d-47d1-bd7d-b5bb378098cc", "rtype": "room"}},
    {"type": "smart_scene", "id": "orphan", "metadata": {"name": "Lost"},
     "group": {"rid": "gone", "rtype": "room"}}]})"));
  const V2View view = BuildV2View(all);
  ASSERT_EQ(view.smartScenes.size(), 1u);
  // The recorded scene was read first but comes second: "00-first" sorts before "0707..." at the
  // second character.
  EXPECT_EQ(
      view.smartScenes.at(3),
      (std::vector<SmartSceneRef>{{"00-first", "Wake up"},
                                  {"0707ec71-8d7a-4bf8-91ca-71db273ddfe9", "Natural light"}}));
}

// Changes are reported by the id of the resource itself, not of its owner. The update of "l2" only
// switches the light on, so it adds no effect.
TEST(V2DeviceEventsTest, ContactTamperBatteryAndEffectChanges) {
  const V2DeviceEvents events = ReadV2DeviceEvents(R"([{"type": "update", "data": [
    {"id": "c1", "type": "contact", "owner": {"rid": "d"},
     "contact_report": {"changed": "2024-01-01T10:00:00.000Z", "state": "no_contact"}},
    {"id": "t1", "type": "tamper", "owner": {"rid": "d"},
     "tamper_reports": [{"changed": "2024-01-01T10:00:00.000Z", "source": "battery_door",
                         "state": "tampered"}]},
    {"id": "p1", "type": "device_power", "owner": {"rid": "d"},
     "power_state": {"battery_level": 12, "battery_state": "low"}},
    {"id": "l1", "id_v1": "/lights/1", "type": "light", "owner": {"rid": "e"},
     "effects_v2": {"status": {"effect": "candle"}}},
    {"id": "l2", "id_v1": "/lights/2", "type": "light", "owner": {"rid": "f"},
     "on": {"on": true}}]}])");
  EXPECT_EQ(events.contacts, (std::vector<std::pair<std::string, bool>>{{"c1", true}}));
  EXPECT_EQ(events.tampers, (std::vector<std::pair<std::string, bool>>{{"t1", true}}));
  EXPECT_EQ(events.batteries, (std::vector<std::pair<std::string, int>>{{"p1", 12}}));
  EXPECT_EQ(events.effects, (std::vector<std::pair<std::string, std::string>>{{"l1", "candle"}}));
  // Updates of state alone leave the resource list valid, so nothing has to be read again.
  EXPECT_FALSE(events.resourcesChanged);
}

TEST(V2DeviceEventsTest, WhatMakesTheResourcesBeReadAgain) {
  struct Case {
    const char* name;
    // An owning string, since the sample texts are temporaries: each is copied here before it goes
    // away at the end of its initializer.
    std::string data;
    bool changed;
  };
  // Additions, deletions and a new name ask for a fresh read; button presses and motion do not.
  // Text that cannot be read as events yields false and no error, as do the entries 5 and null
  // inside a list.
  const Case cases[] = {
      {"device added", R"([{"type": "add", "data": [{"id": "d", "type": "device"}]}])", true},
      {"scene deleted", R"([{"type": "delete", "data": [{"id": "s", "type": "smart_scene"}]}])",
       true},
      {"renamed", R"([{"type": "update", "data": [{"id": "d", "type": "device",
                      "metadata": {"name": "Back door"}}]}])",
       true},
      {"button press", sample("event-button-rnd7-2022.json").c_str(), false},
      {"motion", sample("event-motion-rnd7-2022.json").c_str(), false},
      {"not JSON", "{", false},
      {"not a list", R"({"type": "add"})", false},
      {"event without data", R"([{"type": "add"}, 5, null])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadV2DeviceEvents(c.data).resourcesChanged, c.changed) << c.name;
  }
  // Recorded events of the v1 sensors hold nothing for the v2-only devices.
  const V2DeviceEvents motion = ReadV2DeviceEvents(sample("event-motion-rnd7-2022.json"));
  EXPECT_TRUE(motion.contacts.empty() && motion.batteries.empty() && motion.effects.empty());
}

}  // namespace
}  // namespace hue
