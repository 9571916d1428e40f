// The device model and the change queue on their own: records in, reports out; commands in,
// what to send when out. No bridge, bus, lock or task: every time is passed in.
#include "src/devices/device_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/devices/change_queue.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Reports = std::vector<std::string>;

const Clock::time_point t0 = Clock::time_point{} + 1h;  // any fixed moment

// Gives "address type val", with the uid at the end if there is one. val is dumped as JSON, so the
// text value of a button event keeps its quotes. Changes to rooms (groupThings) don't show here
// and are checked on their own.
Reports texts(const DeviceUpdates& updates) {
  Reports out;
  for (const DeviceReport& r : updates.reports) {
    const json body = json::parse(r.message.SerializeToJson().value_or("{}"));
    out.push_back(r.serviceAddress + " " + body.value("type", "") + " " + body["val"].dump() +
                  (r.message.CorrelationID.empty() ? "" : " " + r.message.CorrelationID));
  }
  return out;
}

// The stamp is what tells a new press from an old one: the same event with another lastupdated
// counts as pressed again.
hue::HueSensor dimmer(int event, const char* stamp) {
  hue::HueSensor s;
  s.id = 2;
  s.type = "ZLLSwitch";
  s.modelid = "RWL021";
  s.state = {{"buttonevent", event}, {"lastupdated", stamp}};
  return s;
}

// bri is cast to a byte, so keep it within 0 to 255.
hue::HueLight light(int id, bool on, int bri) {
  hue::HueLight l;
  l.id = id;
  l.state.on = on;
  l.state.bri = static_cast<uint8_t>(bri);
  l.state.reachable = true;
  return l;
}

TEST(DeviceModelTest, AStreamPressWithinTheLagIsNotReportedAgainByThePollAndLaterIs) {
  DeviceModel model(2s);
  EXPECT_EQ(texts(model.TakeSensors({dimmer(1002, "T0")}, t0)), Reports{}) << "baseline";
  EXPECT_EQ(texts(model.TakeSensors({dimmer(3000, "T1")}, t0 + 1s)),
            Reports{R"(s2_0 evt.scene.report "3000")"});
  // The stream's 3000 comes one second after the poll reported it, inside the 2 s lag, and is
  // taken for the same press. The 3002 below comes three seconds after its poll and is told again.
  EXPECT_EQ(texts(model.TakeButtonEvent(2, 3000, t0 + 2s)), Reports{}) << "the poll's press";
  EXPECT_EQ(texts(model.TakeSensors({dimmer(3002, "T2")}, t0 + 3s)),
            Reports{R"(s2_0 evt.scene.report "3002")"});
  EXPECT_EQ(texts(model.TakeButtonEvent(2, 3002, t0 + 6s)),
            Reports{R"(s2_0 evt.scene.report "3002")"})
      << "later than the lag: a press of its own";
}

// The stream's press and release reach the model after a poll that read the release: the
// press is the stream's to report, the release the poll's (it was reported twice).
TEST(DeviceModelTest, APressWhoseReleaseAPollReadFirstIsReportedOnceEach) {
  DeviceModel model(2s);
  (void)model.TakeSensors({dimmer(1002, "T0")}, t0);
  // The event is 1002 both times and only the stamp moved on, yet it is reported. A sensor record
  // holds just its latest event, so the press before this release can't be seen in a poll.
  EXPECT_EQ(texts(model.TakeSensors({dimmer(1002, "T1")}, t0 + 1s)),
            Reports{R"(s2_0 evt.scene.report "1002")"});
  // Falls within the lag too, but matching goes by event as well as by time: 1000 is not what the
  // poll reported, so it is told, while the 1002 after it is dropped. The reports therefore come
  // out as release, then press.
  EXPECT_EQ(texts(model.TakeButtonEvent(2, 1000, t0 + 1100ms)),
            Reports{R"(s2_0 evt.scene.report "1000")"});
  EXPECT_EQ(texts(model.TakeButtonEvent(2, 1002, t0 + 1200ms)), Reports{});
}

TEST(DeviceModelTest, ARecordOlderThanTheOneHeldIsSkipped) {
  DeviceModel model;
  (void)model.TakeLights({light(1, true, 254)}, t0);
  EXPECT_EQ(texts(model.TakeLightRecord(light(1, false, 254), t0 + 2s)),
            Reports{"l1_0 evt.binary.report false"});
  // The times passed in decide, not the order of the calls. Taken at face value, this read from t0
  // + 1s would switch the light back on in the reports.
  EXPECT_EQ(texts(model.TakeLights({light(1, true, 254)}, t0 + 1s)), Reports{})
      << "a poll that went out before the stream's read";
  // Asking also clears the mark: the stream's record above set it, so the first call says yes and
  // the second no.
  EXPECT_TRUE(model.TakeChangedOutsidePolls());
  EXPECT_FALSE(model.TakeChangedOutsidePolls());
}

TEST(DeviceModelTest, LevelsFollowTheDimmerScale) {
  DeviceModel model;
  model.SetDimmerMaxValue(100);
  (void)model.TakeLights({light(1, true, 10)}, t0);
  // 254 * 100 / 255 is 99.6 and the report says 99, so a light at its brightest does not reach the
  // scale's maximum.
  EXPECT_EQ(texts(model.TakeLights({light(1, true, 254)}, t0 + 1s)),
            Reports{"l1_0 evt.lvl.report 99"});
}

TEST(DeviceModelTest, AStreamThatMissesAPolledChangeShowsAfterTheLag) {
  DeviceModel model(2s);
  (void)model.TakeLights({light(1, true, 254)}, t0);
  (void)model.TakeLights({light(1, false, 254)}, t0 + 1s);
  // The first argument is when the stream opened, the second is now. The polled change came at t0
  // + 1s, so at t0 + 2s the stream still has a second to deliver it; at t0 + 3s the full lag has
  // passed, and the boundary itself counts as missed.
  EXPECT_FALSE(model.StreamMissedAChange(t0, t0 + 2s)) << "within the lag";
  EXPECT_TRUE(model.StreamMissedAChange(t0, t0 + 3s));
  // A stream opened at t0 + 2s could not have carried a change seen at t0 + 1s, so it isn't blamed
  // for it.
  EXPECT_FALSE(model.StreamMissedAChange(t0 + 2s, t0 + 3s)) << "from before the stream opened";
  (void)model.TakeLightRecord(light(1, false, 254), t0 + 3s);
  EXPECT_FALSE(model.StreamMissedAChange(t0, t0 + 4s)) << "delivered after all";
}

TEST(DeviceModelTest, StateQuestionsAreAnsweredFromTheRecordHeldOrLeftToARead) {
  DeviceModel model;
  hue::HueSensor presence;
  presence.id = 3;
  presence.state = {{"presence", true}};
  (void)model.TakeSensors({presence}, t0);
  DeviceAsk ask{.kind = DeviceAsk::Kind::kPresence,
                .id = 3,
                .type = "cmd.presence.get_report",
                .service = "sensor_presence",
                .serviceAddress = "s3_0",
                .corid = "q1"};
  // Answer has two kinds of "no": no value at all means the record isn't held and the caller must
  // read it, while an empty set of updates means the record is held but has nothing on the
  // question.
  const auto answer = model.Answer(ask);
  ASSERT_TRUE(answer);
  EXPECT_EQ(texts(*answer), Reports{"s3_0 evt.presence.report true q1"});
  ask.id = 4;
  EXPECT_FALSE(model.Answer(ask)) << "unknown: the caller reads it";
  ask.kind = DeviceAsk::Kind::kTemperature;
  ask.id = 3;
  ASSERT_TRUE(model.Answer(ask));
  EXPECT_TRUE(model.Answer(ask)->empty()) << "no temperature: nothing to say";
}

TEST(DeviceModelTest, AnAcceptedChangeIsReportedAndAPollShowingItReportsNothing) {
  DeviceModel model;
  (void)model.TakeLights({light(1, true, 100)}, t0);
  PendingChange change = PendingChange::From(LightCommand{.change = {.on = true, .bri = 200},
                                                          .serviceAddress = "l1_0",
                                                          .corid = "c1",
                                                          .report = LightCommand::Report::kLevel,
                                                          .level = 200});
  // The light was already on, so the level is the one report; a change that also switches on adds
  // a binary report.
  EXPECT_EQ(texts(model.Accepted(ChangeTarget::Light(1), change, t0 + 1s)),
            Reports{"l1_0 evt.lvl.report 200 c1"});
  EXPECT_EQ(texts(model.TakeLights({light(1, true, 200)}, t0 + 2s)), Reports{});
  // This read shows the old level 100 but dates from before the change was accepted at t0 + 1s.
  // Without the time check it would report a jump back to 100.
  EXPECT_EQ(texts(model.TakeLights({light(1, true, 100)}, t0 + 500ms)), Reports{})
      << "read before the change was taken";
}

TEST(DeviceModelTest, RoomsAppearingChangingAndGoingAreHandedBackAfterTheFirstRead) {
  DeviceModel model;
  hue::HueGroup room;
  room.id = 1;
  room.name = "Living";
  room.type = "Room";
  // The first read is a baseline: the room becomes known, but nothing is handed back for it.
  EXPECT_TRUE(model.TakeGroups({room}, {}, t0).groupThings.empty()) << "taken over";
  EXPECT_TRUE(model.IsKnownRoomOrZone(1));
  room.name = "Lounge";
  hue::HueGroup zone = room;
  zone.id = 2;
  zone.type = "Zone";
  const DeviceUpdates changed = model.TakeGroups({room, zone}, {}, t0 + 1s);
  ASSERT_EQ(changed.groupThings.included.size(), 2u);
  EXPECT_EQ(changed.groupThings.included[0].name, "Lounge");
  // A room is gone when a full read no longer lists it. The unchanged zone isn't handed on again.
  EXPECT_EQ(model.TakeGroups({zone}, {}, t0 + 2s).groupThings.excluded, std::vector<int>{1});
  EXPECT_FALSE(model.IsKnownRoomOrZone(1));
}

// A scene by name becomes its change from what was last read: a light's v2 effect, its
// colour loop, "none" (which also ends a running v2 effect) or an alert; a room's stored or
// smart scene by the name it offers.
TEST(DeviceModelTest, ASceneByNameBecomesItsChangeFromTheLastRead) {
  DeviceModel model;
  (void)model.TakeLights({light(1, true, 254)}, t0);
  hue::V2View view;
  // The light can do "candle" and "fire" and has "candle" running, which is why "none" below must
  // also carry "no_effect".
  view.lightEffects[1] = hue::LightEffects{"light-1", {"candle", "fire"}, true, "candle"};
  view.smartScenes[1] = {{"smart-1", "Natural light"}};
  (void)model.TakeV2View(std::move(view), {});
  hue::HueGroup room;
  room.id = 1;
  room.type = "Room";
  (void)model.TakeGroups({room}, {hue::HueScene{"s-relax", "Relax", "GroupScene", "1"}}, t0);

  // change is compared whole, so a field that ResolveScene sets or leaves behind beyond those
  // listed fails the case.
  struct Case {
    ChangeTarget target;
    std::string name;
    bool taken;
    LightChange change;
    std::string reported;  // the scene report owed once the bridge takes it
  };
  const Case cases[] = {
      {ChangeTarget::Light(1), "fire", true, {.v2Effect = "fire"}, "fire"},
      {ChangeTarget::Light(1), "colorloop", true, {.on = true, .effect = "colorloop"}, ""},
      {ChangeTarget::Light(1),
       "none",
       true,
       {.on = true, .alert = "none", .effect = "none", .v2Effect = "no_effect"},
       ""},
      {ChangeTarget::Light(1), "lselect", true, {.on = true, .alert = "lselect"}, ""},
      {ChangeTarget::Group(1), "Relax", true, {.scene = "s-relax"}, "Relax"},
      {ChangeTarget::Group(1), "Natural light", true, {.smartScene = "smart-1"}, "Natural light"},
      {ChangeTarget::Group(1), "Gone", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LightCommand command{.sceneName = c.name};
    // Light commands arrive with on already set. A v2 effect is expected to replace that, leaving
    // v2Effect alone, while the colour loop, "none" and the alerts keep it. Rooms start from an
    // empty change.
    if (!c.target.isGroup()) command.change.on = true;
    ASSERT_EQ(model.ResolveScene(c.target, command), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(command.change, c.change);
    // Effects and stored or smart scenes owe a scene report under the name asked for. The colour
    // loop, "none" and an alert owe none, and their scene stays empty.
    EXPECT_EQ(command.report == LightCommand::Report::kScene, !c.reported.empty());
    EXPECT_EQ(command.scene, c.reported);
  }
}

// While the bridge sweeps a room's brightness its polled level is left alone; the read after
// the stop reports where it stopped, with the stop's uid.
TEST(DeviceModelTest, ARoomsLevelDuringItsSweepIsReportedOnceItStops) {
  DeviceModel model;
  hue::HueGroup room;
  room.id = 1;
  room.type = "Room";
  room.action.bri = 100;
  (void)model.TakeGroups({room}, {}, t0);
  PendingChange start;
  start.sweep = LightCommand::Sweep::kStart;
  (void)model.Accepted(ChangeTarget::Group(1), start, t0 + 1s);
  room.action.bri = 150;
  // The poll's 150 differs from the 100 held, so outside a sweep it would be told.
  EXPECT_EQ(texts(model.TakeGroups({room}, {}, t0 + 2s)), Reports{});
  PendingChange stop;
  stop.sweep = LightCommand::Sweep::kStop;
  stop.stopCorid = "u9";
  room.action.bri = 180;
  // Holds the room as read after the stop. Its 180 is what gets reported, not the 150 of the poll
  // taken during the sweep.
  stop.groupAfter = room;
  EXPECT_EQ(texts(model.Accepted(ChangeTarget::Group(1), stop, t0 + 3s)),
            Reports{"g1_0 evt.lvl.report 180 u9"});
  // The stop ends the silence: the next poll's new level is told again, without a uid because no
  // command caused it.
  room.action.bri = 200;
  EXPECT_EQ(texts(model.TakeGroups({room}, {}, t0 + 4s)), Reports{"g1_0 evt.lvl.report 200"});
}

// --- The change queue ---

DeviceStatesOptions paced(int perSecond) {
  // With perSecond at 1 and a window of 1000 ms, a second change has to wait a full second after
  // the first. A refusal first pauses for 250 ms, and a change still refused after 10 s is
  // dropped.
  return {.lightChangesPerSecond = perSecond,
          .refusedPause = {.window = 1000ms, .refusedFirst = 250ms, .refusedMax = 2000ms},
          .giveUpAfter = 10s};
}

// The address is fixed to light 1, so queue these for ChangeTarget::Light(1) to keep target and
// report in step.
LightCommand levelCommand(int bri, const std::string& uid) {
  return LightCommand{.change = {.on = true, .bri = static_cast<uint8_t>(bri)},
                      .serviceAddress = "l1_0",
                      .corid = uid,
                      .report = LightCommand::Report::kLevel,
                      .level = bri};
}

TEST(ChangeQueueModelTest, ChangesWaitingForThePaceMergeAndLeaveWhenTheWindowAllows) {
  ChangeQueue queue(paced(1));
  queue.Want(ChangeTarget::Light(1), levelCommand(10, "a"));
  auto first = queue.TakeNext(t0);
  ASSERT_TRUE(first.due);
  EXPECT_EQ(ChangeBody(first.due->change.change).dump(), R"({"on":true,"bri":10})");
  queue.Want(ChangeTarget::Light(1), levelCommand(20, "b"));
  EXPECT_FALSE(queue.TakeNext(t0).due) << "one change in flight at a time";
  // An empty status means the bridge took the change, and Settle returns true. The change is
  // handed back by move, so first.due must not be used afterwards.
  ASSERT_TRUE(queue.Settle(std::move(*first.due), {}, t0 + 10ms));
  queue.Want(ChangeTarget::Light(1), levelCommand(30, "c"));
  auto waiting = queue.TakeNext(t0 + 20ms);
  EXPECT_FALSE(waiting.due);
  // The pace counts from when the first change was sent, at t0, not from when it settled 10 ms
  // later.
  EXPECT_EQ(waiting.wakeAt, t0 + 1000ms);
  auto second = queue.TakeNext(t0 + 1000ms);
  ASSERT_TRUE(second.due);
  // "b" and "c" were both waiting and merged: brightness 20 is not sent, and the one level report
  // left to make carries the uid of "c".
  EXPECT_EQ(ChangeBody(second.due->change.change).dump(), R"({"on":true,"bri":30})");
  EXPECT_EQ(second.due->change.level->corid, "c");
}

TEST(ChangeQueueModelTest, AnOverloadedBridgePausesTheChangeUntilItIsGivenUp) {
  ChangeQueue queue(paced(10));
  queue.Want(ChangeTarget::Light(1), levelCommand(10, "a"));
  const hue::Status busy =
      std::unexpected(hue::Error("too many", hue::ErrorKind::kHttpStatus, 429));
  auto next = queue.TakeNext(t0);
  ASSERT_TRUE(next.due);
  // False means the change was not taken. It stays queued and is due again once the pause is over.
  EXPECT_FALSE(queue.Settle(std::move(*next.due), busy, t0));
  auto paused = queue.TakeNext(t0 + 100ms);
  EXPECT_FALSE(paused.due);
  EXPECT_EQ(paused.wakeAt, t0 + 250ms) << "the first refusal's pause";
  next = queue.TakeNext(t0 + 250ms);
  ASSERT_TRUE(next.due);
  // Settle says false here as well, so its result doesn't tell a kept change from a dropped one;
  // Idle does. The settle time of t0 + 11s is past the 10 s limit.
  EXPECT_FALSE(queue.Settle(std::move(*next.due), busy, t0 + 11s));
  EXPECT_TRUE(queue.Idle()) << "dropped past giveUpAfter";
}

TEST(ChangeQueueModelTest, AStopWithoutARunningSweepIsDroppedUnsent) {
  ChangeQueue queue(paced(10));
  queue.Want(ChangeTarget::Light(1),
             LightCommand{.change = {.briInc = 0}, .sweep = LightCommand::Sweep::kStop});
  // No start went out for this light, so there is nothing to stop. TakeNext discards the command
  // itself, and the queue is idle without a call to Settle.
  EXPECT_FALSE(queue.TakeNext(t0).due);
  EXPECT_TRUE(queue.Idle());
}

}  // namespace
}  // namespace tarvel::router
