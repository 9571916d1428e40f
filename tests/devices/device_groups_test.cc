// The device states' rooms and zones: on/off and level reports from polls, stream reads and
// accepted changes, each once, and the descriptions handed on when they change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hue/answers.h"
#include "src/devices/device_states.h"
#include "tests/support/fake_http.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// value() throws on text that can't be read, so a slip in a test's JSON ends that test instead of
// passing as an empty list. The records keep the order of the text: groups(kRooms)[1] is the zone
// with id 2.
std::vector<hue::HueGroup> groups(const char* text) {
  return hue::ReadGroupList(nlohmann::ordered_json::parse(text)).value();
}
std::vector<hue::HueScene> scenes(const char* text) {
  return hue::ReadSceneList(nlohmann::ordered_json::parse(text)).value();
}

// Tests edit copies of this text with find and replace, which takes the first match. Room 1 must
// therefore stay first, and spacing and values must stay as they are: the replaced lengths are
// counted by hand, 15 for "any_on": false with its quotes and 10 for "bri": 100.
constexpr const char* kRooms = R"({
  "1": {"name": "Living", "type": "Room", "lights": ["1", "2"],
        "state": {"any_on": false, "all_on": false}, "action": {"on": false, "bri": 100}},
  "2": {"name": "Upstairs", "type": "Zone", "lights": ["3"],
        "state": {"any_on": true, "all_on": true}, "action": {"on": true, "bri": 254}},
  "3": {"name": "App group", "type": "LightGroup", "lights": ["1"],
        "state": {"any_on": false, "all_on": false}, "action": {"on": false, "bri": 1}}})";
constexpr const char* kScenes = R"({"a": {"name": "Relax", "type": "GroupScene", "group": "1"}})";

// Runs the real DeviceStates over a fake transport and turns what it publishes and hands on into
// short strings that a test can compare as a list.
class DeviceGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user "u" becomes part of the request paths, as in /api/u/groups/1, which a test must
    // match when it sets an answer.
    slot.Store(hue::HueBridge{"127.0.0.1", "u", "id"});
    // The dimmer scale is passed as a callback, so a test can still change dimmerMax after SetUp
    // has built the states.
    devices = std::make_unique<DeviceStates>(
        nullptr, slot, client, "1",
        DeviceStatesOptions{.groupChangesPerSecond = 0,
                            .dimmerMaxValue = [this] { return dimmerMax; }});
    // A report becomes "address type val", followed by the uid if there is one: "g1_0
    // evt.lvl.report 200 u1" for a change, "g1_0 evt.lvl.report 50" for a poll.
    devices->SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      reports.push_back(address.ServiceAddress + " " + msg.Type + " " +
                        json::parse(msg.SerializeToJson().value()).at("val").dump() +
                        (msg.CorrelationID.empty() ? "" : " " + msg.CorrelationID));
    });
    // Included things are written before excluded ones, so one read that changes room 1 and loses
    // zone 2 gives "+g1", "-g2".
    devices->SetGroupThingsHandler([this](const GroupThingChanges& changes) {
      for (const auto& thing : changes.included) things.push_back("+g" + std::to_string(thing.id));
      for (int id : changes.excluded) things.push_back("-g" + std::to_string(id));
    });
    // The lights go in before any group because a room's description depends on what its lights
    // can do. Light 1 is the one with a ct; a later case takes it out of room 1 and expects the
    // room to be handed on again.
    devices->TakeLights(
        hue::ReadLightList(
            nlohmann::ordered_json::parse(R"({"1": {"state": {"ct": 366}}, "2": {}, "3": {}})"))
            .value(),
        Clock::now());
    reports.clear();  // the lights' own first reports
  }
  // Reports and group things so far, and forgets them.
  std::vector<std::string> takeReports() { return std::exchange(reports, {}); }
  std::vector<std::string> takeThings() { return std::exchange(things, {}); }

  // Members are destroyed in reverse order, so devices goes before the slot, client and transport
  // it was given. Keep it declared after them.
  tarvel::testing::FakeHttpTransport http;
  hue::HueClient client{hue::HueClientOptions{}, http};
  hue::BridgeSlot slot;
  int dimmerMax = 255;  // the scale levels are reported on
  std::unique_ptr<DeviceStates> devices;
  // Written under the device states' lock, read by the test after each call.
  std::vector<std::string> reports;
  std::vector<std::string> things;
};

TEST_F(DeviceGroupsTest, OnOffAndLevelAreReportedOnceWhenTheyChange) {
  dimmerMax = 100;
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  EXPECT_TRUE(takeReports().empty()) << "the first read only takes them over";
  EXPECT_TRUE(takeThings().empty());

  std::string changed = kRooms;
  // Room 1 now has any_on true and all_on false, and is expected to report on: one lit light is
  // enough. The third edit looks for both flags true, which after this one still matches the zone
  // alone.
  changed.replace(changed.find(R"("any_on": false)"), 15, R"("any_on": true)");
  changed.replace(changed.find(R"("bri": 100)"), 10, R"("bri": 128)");
  changed.replace(changed.find(R"("any_on": true, "all_on": true)"), 30,
                  R"("any_on": false, "all_on": false)");
  devices->TakeGroups(groups(changed.c_str()), scenes(kScenes), Clock::now());
  // At a maximum of 100, brightness 128 is told as level 50. The zone's brightness stays 254, so
  // its switching off brings no level report.
  EXPECT_EQ(takeReports(),
            (std::vector<std::string>{"g1_0 evt.binary.report true", "g1_0 evt.lvl.report 50",
                                      "g2_0 evt.binary.report false"}));
  devices->TakeGroups(groups(changed.c_str()), scenes(kScenes), Clock::now());
  EXPECT_TRUE(takeReports().empty());
  EXPECT_TRUE(takeThings().empty()) << "a room's state is no part of its description";
}

TEST_F(DeviceGroupsTest, AnAcceptedChangeIsReportedOnceAndOlderReadsAreSkipped) {
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  // Taken after the first read and before the change, so the read that uses it below is newer than
  // the first one. It is the accepted change that makes it stale.
  const auto before = Clock::now();
  LightCommand command;
  command.change = {.on = true, .bri = 200};
  command.serviceAddress = "g1_0";
  command.corid = "u1";
  command.report = LightCommand::Report::kLevel;
  command.level = 200;
  devices->Want(ChangeTarget::Group(1), std::move(command));
  // The change is sent and reported away from this thread, so reports must not be read until the
  // queue is idle.
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  // The level switched the room on: that is told too.
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"g1_0 evt.lvl.report 200 u1",
                                                     "g1_0 evt.binary.report true u1"}));

  // A poll that left before the bridge took the change still shows the room off.
  devices->TakeGroups(groups(kRooms), scenes(kScenes), before);
  EXPECT_TRUE(takeReports().empty());
  // The bridge now shows what the change made: nothing new to tell.
  std::string taken = kRooms;
  // The brightness has to match the command's 200; another value would rightly be told as a new
  // level.
  taken.replace(taken.find(R"("any_on": false)"), 15, R"("any_on": true)");
  taken.replace(taken.find(R"("bri": 100)"), 10, R"("bri": 200)");
  devices->TakeGroups(groups(taken.c_str()), scenes(kScenes), Clock::now());
  EXPECT_TRUE(takeReports().empty());
}

// Hold-to-dim on a room: nothing is told while the lights move; the stop reads the group and
// reports where it stopped, with the stop's uid.
TEST_F(DeviceGroupsTest, ASweepOfARoomIsReportedOnceItStops) {
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  LightCommand start;
  start.change = {.on = true, .briInc = 254, .transitiontime = 50};
  start.serviceAddress = "g1_0";
  start.corid = "start";
  start.sweep = LightCommand::Sweep::kStart;
  devices->Want(ChangeTarget::Group(1), std::move(start));
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  // The start carries no report of its own, not even that it switched the room on. That comes from
  // the next poll, and so without a uid.
  EXPECT_TRUE(takeReports().empty());

  std::string moving = kRooms;
  moving.replace(moving.find(R"("any_on": false)"), 15, R"("any_on": true)");
  moving.replace(moving.find(R"("bri": 100)"), 10, R"("bri": 180)");
  devices->TakeGroups(groups(moving.c_str()), scenes(kScenes), Clock::now());
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"g1_0 evt.binary.report true"}))
      << "no level mid-move";

  // Must be set before the stop is queued, since taking the stop is what triggers this read. Its
  // 203 differs from the 180 of the last poll, which shows that the reported level comes from
  // here.
  http.SetAnswer("GET", "/api/u/groups/1",
                 R"({"name": "Living", "type": "Room", "lights": ["1", "2"],
                     "state": {"any_on": true, "all_on": true},
                     "action": {"on": true, "bri": 203}})");
  LightCommand stop;
  stop.change = {.briInc = 0};
  stop.serviceAddress = "g1_0";
  stop.corid = "stop";
  stop.sweep = LightCommand::Sweep::kStop;
  devices->Want(ChangeTarget::Group(1), std::move(stop));
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"g1_0 evt.lvl.report 203 stop"}));
  EXPECT_EQ(http.RequestsTo("GET", "/groups/1").size(), 1u);
  // A later poll that shows the same is no news.
  moving.replace(moving.find(R"("bri": 180)"), 10, R"("bri": 203)");
  devices->TakeGroups(groups(moving.c_str()), scenes(kScenes), Clock::now());
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(DeviceGroupsTest, AStreamReadReportsAKnownRoomOnlyAndThePollDoesNotRepeatIt) {
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  hue::HueGroup off = groups(kRooms)[1];
  off.state.any_on = false;
  devices->TakeGroupRecord(off);
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"g2_0 evt.binary.report false"}));
  // An app's LightGroup was in the poll but is not kept as a room, and id 7 was in no poll at all.
  // A single record of either must neither report nor add a known group.
  hue::HueGroup appGroup = groups(kRooms)[2];
  appGroup.state.any_on = true;
  devices->TakeGroupRecord(appGroup);
  hue::HueGroup unknown = off;
  unknown.id = 7;
  devices->TakeGroupRecord(unknown);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(devices->KnownDevices().groups, (std::set<int>{1, 2}));
}

TEST_F(DeviceGroupsTest, RoomsThatAppearChangeOrGoAreHandedOn) {
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  // The cases are steps, each compared with what the one before left behind. "A scene gone" gives
  // "+g2" just because the previous step added Night to zone 2, so moving or removing a case
  // changes what the following ones expect.
  const struct {
    const char* name;
    const char* groups;
    const char* scenes;
    std::vector<std::string> things;
  } cases[] = {
      {"unchanged", kRooms, kScenes, {}},
      {"a new scene",
       kRooms,
       R"({"a": {"name": "Relax", "type": "GroupScene", "group": "1"},
           "b": {"name": "Night", "type": "GroupScene", "group": "2"}})",
       {"+g2"}},
      {"a scene gone", kRooms, kScenes, {"+g2"}},
      {"a scene of no room",
       kRooms,
       R"({"a": {"name": "Relax", "type": "GroupScene", "group": "1"},
           "z": {"name": "Lost", "type": "GroupScene", "group": "9"}})",
       {}},
      {"renamed, and a room appears",
       R"({"1": {"name": "Lounge", "type": "Room", "lights": ["1", "2"]},
           "2": {"name": "Upstairs", "type": "Zone", "lights": ["3"]},
           "4": {"name": "Garden", "type": "Room", "lights": []}})",
       kScenes,
       {"+g1", "+g4"}},
      {"no more colour temperature in the room, and a zone is gone",
       R"({"1": {"name": "Lounge", "type": "Room", "lights": ["2"]},
           "4": {"name": "Garden", "type": "Room", "lights": []}})",
       kScenes,
       {"+g1", "-g2"}},
      {"a room that became an app's group",
       R"({"1": {"name": "Lounge", "type": "LightGroup"},
           "4": {"name": "Garden", "type": "Room", "lights": []}})",
       kScenes,
       {"-g1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices->TakeGroups(groups(c.groups), scenes(c.scenes), Clock::now());
    EXPECT_EQ(takeThings(), c.things);
  }
  EXPECT_EQ(devices->GroupSceneId(4, "Relax"), std::nullopt);

  // This read brings zone 2 back, turns group 1 into a room again and drops room 4, so there is
  // plenty to hand on. Without a handler it has to pass quietly.
  devices->SetGroupThingsHandler(nullptr);
  devices->TakeGroups(groups(kRooms), scenes(kScenes), Clock::now());
  EXPECT_TRUE(takeThings().empty());
}

TEST_F(DeviceGroupsTest, SceneIdsComeFromTheLastRead) {
  EXPECT_EQ(devices->GroupSceneId(1, "Relax"), std::nullopt) << "nothing read yet";
  devices->TakeGroups(groups(kRooms),
                      scenes(R"({"b": {"name": "Relax", "type": "GroupScene", "group": "1"},
                                 "a": {"name": "Relax", "type": "GroupScene", "group": "1"}})"),
                      Clock::now());
  // Two scenes of one room share a name, and the text lists "b" first. The plain name goes to the
  // lower id and the other gets " (2)", so the names don't depend on the order in which the bridge
  // lists them.
  EXPECT_EQ(devices->GroupSceneId(1, "Relax"), "a");
  EXPECT_EQ(devices->GroupSceneId(1, "Relax (2)"), "b");
  EXPECT_EQ(devices->GroupSceneId(2, "Relax"), std::nullopt);
  EXPECT_EQ(devices->GroupSceneId(3, "Relax"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::router
