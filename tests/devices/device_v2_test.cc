// The device states' v2-only devices: contact sensors' reports from reads and the stream,
// their appearing and going, light effects set through the v2 API and reported once taken,
// and smart scenes recalled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hue/answers.h"
#include "src/devices/device_states.h"
#include "src/devices/v2_changes.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service ids come from the device id, so door("a", ...) is reached by stream events as
// contact-a, power-a and tamper-a. An empty open or battery stands for a value the bridge did not
// tell.
hue::ContactSensorInfo door(std::string id, std::string name, std::optional<bool> open,
                            std::optional<int> battery = 100) {
  return {.deviceId = id,
          .name = std::move(name),
          .modelId = "SOC001",
          .contactId = "contact-" + id,
          .powerId = "power-" + id,
          .tamperId = "tamper-" + id,
          .open = open,
          .battery = battery,
          .tampered = false};
}

// The light effects and the smart scene are the same in each view, so two views differ only in
// their contacts unless a test edits them. Light 1 takes effects in the effects_v2 form and light
// 2 in the older effects form, which decides the body of an effect's request.
hue::V2View view(std::vector<hue::ContactSensorInfo> contacts) {
  hue::V2View v;
  v.contacts = std::move(contacts);
  v.lightEffects[1] = hue::LightEffects{"light-1", {"candle", "fire"}, true, "no_effect"};
  v.lightEffects[2] = hue::LightEffects{"light-2", {"candle"}, false, ""};
  v.smartScenes[1] = {{"smart-1", "Natural light"}};
  return v;
}

class DeviceV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    hue::HueBridge handle{"127.0.0.1", "u", "id"};
    handle.httpsPort = 443;
    slot.Store(handle);
    // Built only once the slot holds a bridge. The short pause after a refusal, 1 to 2 ms, keeps
    // the retry test quick.
    devices = std::make_unique<DeviceStates>(
        nullptr, slot, client, "1",
        DeviceStatesOptions{.lightChangesPerSecond = 0,
                            .groupChangesPerSecond = 0,
                            .refusedPause = PacerTimings{.refusedFirst = 1ms, .refusedMax = 2ms}});
    devices->SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      reports.push_back(address.ServiceAddress + " " + msg.Type + " " +
                        json::parse(msg.SerializeToJson().value()).at("val").dump() +
                        (msg.CorrelationID.empty() ? "" : " " + msg.CorrelationID));
    });
    // Changes become short marks: "+c2" for contact sensor 2 appearing or being described again,
    // "-c1" for sensor 1 gone, "l1:3" for light 1 with three effects.
    devices->SetV2ThingsHandler([this](const V2ThingChanges& changes) {
      for (const auto& c : changes.included) things.push_back("+c" + std::to_string(c.number));
      for (int n : changes.excluded) things.push_back("-c" + std::to_string(n));
      for (const auto& [light, effects] : changes.lightsChanged) {
        things.push_back("l" + std::to_string(light.id) + ":" +
                         std::to_string(effects.effects.size()));
      }
    });
    // Makes lights 1 and 2 known before a test sends them commands. What they report at this point
    // is dropped, so each test starts with an empty list.
    devices->TakeLights(
        hue::ReadLightList(json::parse(R"({"1": {"state": {"on": true}}, "2": {}})")).value(),
        Clock::now());
    takeReports();  // the lights' first states
  }
  std::vector<std::string> takeReports() {
    EXPECT_TRUE(devices->WaitIdleForTest(5s));
    return std::exchange(reports, {});
  }
  std::vector<std::string> takeThings() { return std::exchange(things, {}); }

  tarvel::testing::FakeHttpTransport http;
  hue::HueClient client{hue::HueClientOptions{}, http};
  hue::BridgeSlot slot;
  std::unique_ptr<DeviceStates> devices;
  // Written on the bridge task; read once idle.
  std::vector<std::string> reports;
  std::vector<std::string> things;
};

TEST_F(DeviceV2Test, AContactsStateIsReportedOnceAfterAConnectionThenOnChange) {
  devices->TakeV2View(view({door("a", "Front", false)}));
  EXPECT_EQ(takeReports(),
            (std::vector<std::string>{"c1_0 evt.open.report false", "c1_0 evt.lvl.report 100"}));
  EXPECT_TRUE(takeThings().empty()) << "the first read takes the sensors over";

  devices->TakeV2View(view({door("a", "Front", false)}));
  EXPECT_TRUE(takeReports().empty());
  devices->TakeV2View(view({door("a", "Front", true, 99)}));
  EXPECT_EQ(takeReports(),
            (std::vector<std::string>{"c1_0 evt.open.report true", "c1_0 evt.lvl.report 99"}));
  // After a rebaseline the next read reports the open state even though it is unchanged. The
  // battery is still at 99 and stays quiet.
  devices->Rebaseline();
  devices->TakeV2View(view({door("a", "Front", true, 99)}));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"c1_0 evt.open.report true"}))
      << "a battery is reported again only when it changes";
  devices->TakeV2View(view({door("a", "Front", std::nullopt, std::nullopt)}));
  EXPECT_TRUE(takeReports().empty()) << "no state told: nothing to report";
}

TEST_F(DeviceV2Test, SensorsThatAppearChangeOrGoAreHandedOnWithTheirNumbers) {
  devices->TakeV2View(view({door("a", "Front", false)}));
  takeReports();
  // Numbers are given in order of appearance: a has 1 from the first read and b gets 2. Only b is
  // handed on, as a is unchanged.
  devices->TakeV2View(view({door("a", "Front", false), door("b", "Back", false)}));
  EXPECT_EQ(takeThings(), std::vector<std::string>{"+c2"});
  devices->TakeV2View(view({door("a", "Front door", false), door("b", "Back", false)}));
  EXPECT_EQ(takeThings(), std::vector<std::string>{"+c1"}) << "renamed: described again";
  devices->TakeV2View(view({door("b", "Back", false)}));
  EXPECT_EQ(takeThings(), std::vector<std::string>{"-c1"});
  // The view lists b first, yet a gets its old number 1 back: a number belongs to the sensor, not
  // to a place in the list.
  devices->TakeV2View(view({door("b", "Back", false), door("a", "Front door", false)}));
  EXPECT_EQ(takeThings(), std::vector<std::string>{"+c1"}) << "paired again: the same number";
  const auto now = devices->V2Now();
  ASSERT_EQ(now.contacts.size(), 2u);
  EXPECT_EQ(now.contacts[0].number, 1);
  EXPECT_EQ(now.contacts[0].contact.name, "Front door");
}

TEST_F(DeviceV2Test, StreamEventsAreReportedAtOnceAndTamperingIsAWarning) {
  devices->TakeV2View(view({door("a", "Front", false)}));
  takeReports();
  tarvel::testing::LogCapture log;
  hue::V2DeviceEvents events;
  // Events that arrive together are taken one by one, so opening and closing both give a report,
  // and an id that matches no sensor is skipped. Battery 100 equals what the view told, so only 40
  // is reported. The second tamper event changes nothing and logs no second warning.
  events.contacts = {{"contact-a", true}, {"contact-unknown", true}, {"contact-a", false}};
  events.batteries = {{"power-a", 100}, {"power-a", 40}};
  events.tampers = {{"tamper-a", true}, {"tamper-a", true}};
  devices->TakeV2Events(events);
  EXPECT_EQ(takeReports(),
            (std::vector<std::string>{"c1_0 evt.open.report true", "c1_0 evt.open.report false",
                                      "c1_0 evt.lvl.report 40"}));
  EXPECT_EQ(log.Count("Contact sensor c1 (Front) reports tampering"), 1u);
  hue::ContactSensorInfo tampered = door("b", "Back", false);
  tampered.tampered = true;
  // Sensor a is given as the events left it, closed and at 40. Sensor b is tampered from its first
  // read on, which warns once; the second, equal read must not warn again.
  devices->TakeV2View(view({door("a", "Front", false, 40), tampered}));
  devices->TakeV2View(view({door("a", "Front", false, 40), tampered}));
  EXPECT_EQ(log.Count("Contact sensor c2 (Back) reports tampering"), 1u) << "new and tampered";
  takeReports();
  takeThings();

  auto ask = [](DeviceAsk::Kind kind, int number, const char* corid) {
    DeviceAsk a;
    a.kind = kind;
    a.id = number;
    a.corid = corid;
    return a;
  };
  devices->AskContact(ask(DeviceAsk::Kind::kContactOpen, 1, "q1"));
  devices->AskContact(ask(DeviceAsk::Kind::kContactBattery, 1, "q2"));
  // There is no sensor 7, so this question gets no answer. The other two are answered from what is
  // held, under the question's own corid, though nothing changed.
  devices->AskContact(ask(DeviceAsk::Kind::kContactOpen, 7, "q3"));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"c1_0 evt.open.report false q1",
                                                     "c1_0 evt.lvl.report 40 q2"}));
}

TEST_F(DeviceV2Test, EffectsChangingAfterTheFirstReadDescribeTheLightAgain) {
  devices->TakeV2View(view({}));
  EXPECT_TRUE(takeThings().empty());
  // Light 1 goes from two effects to three. Light 2 is missing from this view, which counts as a
  // change too: it is handed on with no effects, as "l2:0".
  hue::V2View fewer = view({});
  fewer.lightEffects.erase(2);
  fewer.lightEffects[1].effects.push_back("prism");
  fewer.lightEffects[1].running = "fire";  // a running effect alone is no new description
  devices->TakeV2View(fewer);
  EXPECT_EQ(takeThings(), (std::vector<std::string>{"l1:3", "l2:0"}));
}

TEST_F(DeviceV2Test, AnEffectIsOneV2ChangeReportedOnceTakenAndThenAnswered) {
  // The view must come first: it ties light 1 to the v2 id light-1 that the request is sent to.
  devices->TakeV2View(view({}));
  LightCommand candle;
  candle.change.v2Effect = "candle";
  candle.serviceAddress = "l1_0";
  candle.corid = "e1";
  candle.report = LightCommand::Report::kScene;
  candle.scene = "candle";
  devices->Want(1, candle);
  LightCommand old = candle;
  old.serviceAddress = "l2_0";
  old.corid = "e2";
  devices->Want(2, old);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"l1_0 evt.scene.report \"candle\" e1",
                                                     "l2_0 evt.scene.report \"candle\" e2"}));
  const auto one = http.RequestsTo("PUT", "/clip/v2/resource/light/light-1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].body, R"({"effects_v2":{"action":{"effect":"candle"}}})");
  const auto two = http.RequestsTo("PUT", "/clip/v2/resource/light/light-2");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].body, R"({"effects":{"effect":"candle"}})");
  EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty()) << "the effect alone";

  // The view said no_effect for light 1, so the answer "candle" comes from the change the bridge
  // took, with no new view in between.
  devices->Ask({.kind = DeviceAsk::Kind::kLightScene,
                .id = 1,
                .type = "cmd.scene.get_report",
                .service = "scene_ctrl",
                .serviceAddress = "l1_0",
                .corid = "g1"});
  EXPECT_EQ(takeReports(), std::vector<std::string>{"l1_0 evt.scene.report \"candle\" g1"});

  // Overloaded: retried like any light change.
  http.ClearRequests();
  http.SetAnswer("PUT", "/clip/v2/resource/light/light-1", "", 429);
  candle.corid = "e3";
  candle.change.v2Effect = "fire";
  candle.scene = "fire";
  devices->Want(1, candle);
  ASSERT_TRUE(tarvel::testing::WaitUntil(
      [&] { return http.RequestsTo("PUT", "/clip/v2/resource/light/light-1").size() >= 2; }));
  http.SetAnswer("PUT", "/clip/v2/resource/light/light-1", R"({"data":[{}],"errors":[]})");
  EXPECT_EQ(takeReports(), std::vector<std::string>{"l1_0 evt.scene.report \"fire\" e3"});
}

TEST_F(DeviceV2Test, ASmartSceneIsRecalledThroughTheV2Api) {
  devices->TakeV2View(view({}));
  hue::HueGroup room;  // only rooms and zones take commands
  room.id = 1;
  room.type = "Room";
  devices->TakeGroups({room}, {}, Clock::now());
  LightCommand recall;
  recall.change.smartScene = "smart-1";
  recall.serviceAddress = "g1_0";
  devices->Want(ChangeTarget::Group(1), recall);
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  const auto puts = http.RequestsTo("PUT", "/clip/v2/resource/smart_scene/smart-1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"recall":{"action":"activate"}})");
  EXPECT_TRUE(http.RequestsTo("PUT", "/action").empty());
}

TEST_F(DeviceV2Test, AReadThatFailsKeepsWhatIsHeldAndATypeTheBridgeLacksIsLeftOut) {
  // Each type first answers with an empty list. The device and smart_scene answers set after the
  // loop replace theirs, so the order matters.
  for (const char* type : hue::kV2ResourceTypes) {
    http.SetAnswer("GET", std::string("/clip/v2/resource/") + type, R"({"data": []})");
  }
  http.SetAnswer("GET", "/clip/v2/resource/device", R"({"data": [{"type": "device", "id": "d",
      "metadata": {"name": "Front"}, "product_data": {"model_id": "SOC001"},
      "services": [{"rid": "c", "rtype": "contact"}]}]})");
  http.SetAnswer("GET", "/clip/v2/resource/smart_scene", R"({"errors": [], "data": []})", 404);
  // A 404 for one type counts as a type without entries, so the read still succeeds. The sensor is
  // found by the contact service its device names, though the contact list itself is empty.
  ASSERT_TRUE(devices->ReadV2(*slot.Load()));
  EXPECT_EQ(devices->V2Now().contacts.size(), 1u);

  // A type that can't be reached at all fails the whole read, and what the last good read gave
  // stays in place.
  http.SetFailure("GET", "/clip/v2/resource/tamper", "connection refused");
  EXPECT_FALSE(devices->ReadV2(*slot.Load()));
  EXPECT_EQ(devices->V2Now().contacts.size(), 1u) << "not withdrawn on a failed read";
  EXPECT_TRUE(takeThings().empty());

  // The same address and user, but with no https port set. As the requests were just cleared, the
  // empty list shows that ReadV2 gave up before asking.
  hue::HueBridge plain{"127.0.0.1", "u", "id"};
  http.ClearRequests();
  EXPECT_FALSE(devices->ReadV2(plain)) << "a bridge reached over http has no v2 API";
  EXPECT_TRUE(http.Requests().empty());
}

TEST(LightChangeV2Test, AStoredSceneAndASmartSceneReplaceEachOther) {
  LightChange pending;
  pending.scene = "LivBright000001";
  LightChange smart;
  smart.smartScene = "s1";
  // Only the later of the two recalls may stay: s1 clears the stored scene here, and
  // LivRelax0000001 clears s1 below.
  MergeInto(pending, smart);
  EXPECT_FALSE(pending.scene);
  EXPECT_EQ(pending.smartScene, "s1");
  LightChange stored;
  stored.scene = "LivRelax0000001";
  MergeInto(pending, stored);
  EXPECT_FALSE(pending.smartScene);
  LightChange effect;
  effect.v2Effect = "candle";
  // The v2 effect waits beside the scene in the same change, but ChangeBody leaves it out: it goes
  // in a request of its own, with EffectBody as the body.
  MergeInto(pending, effect);
  EXPECT_EQ(pending.v2Effect, "candle");
  EXPECT_EQ(ChangeBody(pending).dump(), R"({"scene":"LivRelax0000001"})");
  EXPECT_EQ(EffectBody("fire", false).dump(), R"({"effects":{"effect":"fire"}})");

  LightChange loop;
  loop.on = true;
  loop.effect = "colorloop";
  MergeInto(pending, loop);
  EXPECT_FALSE(pending.v2Effect) << "the colour loop replaces the candle";
  MergeInto(pending, effect);
  EXPECT_FALSE(pending.effect) << "and the candle the colour loop";
  EXPECT_EQ(pending.v2Effect, "candle");
}

}  // namespace
}  // namespace tarvel::router
