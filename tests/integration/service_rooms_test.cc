// The built service against the simulated bridge's rooms, zones and scenes: their inclusion
// reports, one group change for a room's command, scenes recalled by name, the group pace,
// and rooms changed at the bridge as the vendor's app would.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_requests.h"
#include "tests/support/service_fixture.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the service against a simulated bridge and checks both ends: the requests that reach the
// bridge and the reports that reach the hub. A test starts the service, which clears what start-up
// left on both sides, then publishes a room command or changes the bridge directly. It waits for a
// report, request or log line before it inspects the recorded traffic. Commands carry a uid, which
// comes back as "corid" in the reports they cause, so answers can be told from reports that
// polling makes. The bridge accepts one group change a second, so the tests also exercise the
// service's own pacing.
std::string RoomCmd(const char* service, int group) {
  return std::string("pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:") + service + "/ad:g" +
         std::to_string(group) + "_0";
}
// Covers the level and switch reports alone; scene and colour reports arrive on topics with
// another service name, so RoomReports does not see them.
std::string RoomEvt(int group) {
  return "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:g" + std::to_string(group) + "_0";
}

// Matches the end of the path because the user's part stands before it. The slash before "groups"
// and the "/action" after the number keep group 1 from matching group 11.
bool IsGroupPut(const SimRequest& r, int group) {
  return r.method == "PUT" && r.path.ends_with("/groups/" + std::to_string(group) + "/action");
}

// The (type, val) of the reports on a room's out_lvl_switch topic, in order.
std::vector<std::pair<std::string, json>> RoomReports(const std::vector<ReceivedPublication>& got,
                                                      int group) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& p : got) {
    // The whole topic is compared, so reports of single lights and of other rooms drop out.
    if (p.topic != RoomEvt(group)) continue;
    const json body = json::parse(p.payload, nullptr, false);
    out.emplace_back(body.value("type", ""), body["val"]);
  }
  return out;
}

SimBridgeOptions RoomsBridge(bool stream) {
  SimBridgeOptions options;
  options.groupRateLimit = 1;  // past one group change a second the bridge refuses
  // Decides whether the bridge can offer its event stream; with false the service has to learn of
  // changes by polling.
  options.announceHttps = stream;
  return options;
}

// The stream is off by default, so the plain tests depend on polling; the parameterized fixture
// below passes its own choice.
class ServiceRoomsTest : public ServiceFixture {
 protected:
  explicit ServiceRoomsTest(bool stream = false)
      : ServiceFixture("tarvel-rooms", RoomsBridge(stream)) {}

  void StartService() {
    StartServiceWith(
        {{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()}, {"TARVEL_STREAM_REOPEN_MS", "100"}});
    // Waiting for the connection before clearing matters: reports and requests of the start-up
    // would otherwise be counted by tests that expect exact lists.
    ASSERT_TRUE(WaitForBridgeConnected(*hub));
    hub->Clear();
    ASSERT_TRUE(sim.ClearRequests());
  }

  // The service name is used twice, in the topic and inside the message, and both have to agree.
  // The uid should be unique within a test, since the waits find their answer by it.
  void SendToRoom(const char* service, int group, const char* type, const char* valType, json val,
                  const std::string& uid) {
    ASSERT_TRUE(hub->Publish(RoomCmd(service, group),
                             Command(type, service, valType, std::move(val), uid).dump()));
  }

  // Takes PUTs to any path, not just to groups, so a size of 1 also shows that no light was
  // addressed singly.
  std::vector<SimRequest> Puts() {
    std::vector<SimRequest> puts;
    for (auto& r : sim.Requests()) {
      if (r.method == "PUT") puts.push_back(std::move(r));
    }
    return puts;
  }

  // Waits until the poller has read the groups `count` more times.
  ::testing::AssertionResult GroupPolls(int count) {
    // Each round clears first, so a poll recorded earlier is not counted. The side effect is that
    // all recorded requests are gone afterwards: a test that checks its PUTs has to do so before
    // calling this.
    for (int i = 0; i < count; ++i) {
      if (!sim.ClearRequests()) return ::testing::AssertionFailure() << "no control";
      if (!sim.WaitForRequest(
              [](const SimRequest& r) { return r.method == "GET" && r.path.ends_with("/groups"); },
              15s)) {
        return ::testing::AssertionFailure() << "no group poll";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ServiceRoomsTest, SyncIncludesTheRoomsAndTheZoneWithTheirScenesAfterTheSensors) {
  StartService();
  ASSERT_TRUE(hub->Publish(kAdapterCmd,
                           Command("cmd.system.sync", "hue", "null", nullptr, "sync-1").dump()));
  // g3 is the last thing in the expected order, so once its report is in, the ones before it
  // should be there too and a single snapshot serves all the checks below.
  ASSERT_TRUE(hub->WaitFor(
      [](const auto& got) {
        return !ThingReports(got, "evt.thing.inclusion_report", "g3").empty();
      },
      15s));
  const auto got = hub->Received();
  std::vector<std::string> order;
  for (const auto& p : got) {
    const json body = json::parse(p.payload, nullptr, false);
    if (p.topic == kAdapterEvt && body.value("type", "") == "evt.thing.inclusion_report") {
      order.push_back(body["val"]["address"]);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s2", "s3", "s4", "s5",
                                             "g1", "g2", "g3"}))
      << "the light group g4, the entertainment area g5 and the bridge's helper sensors s1 and "
         "s6 are no things";

  // The expected scene lists begin with the two entries every room offers, then the room's own
  // scenes. Two scenes of the living room are both called "Relax"; the second is offered as "Relax
  // (2)" so that a name still picks one scene.
  const struct {
    const char* address;
    const char* name;
    const char* type;
    json scenes;
    bool temperature;
  } rooms[] = {
      {"g1", "Living room", "Room", {"none", "colorloop", "Bright", "Relax", "Relax (2)"}, true},
      {"g2", "Hall", "Room", {"none", "colorloop", "Nightlight"}, true},
      {"g3", "Downstairs", "Zone", {"none", "colorloop"}, true},
  };
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.address);
    const auto reports = ThingReports(got, "evt.thing.inclusion_report", room.address);
    ASSERT_EQ(reports.size(), 1u);
    const json& thing = reports[0]["val"];
    EXPECT_EQ(thing["product_name"], room.name);
    EXPECT_EQ(thing["alias"], room.type);
    EXPECT_EQ(thing["product_hash"], "hue_group");
    // The checks below go by index, so the order of the three services is part of what is tested.
    ASSERT_EQ(thing["services"].size(), 3u);
    EXPECT_EQ(thing["services"][0]["name"], "out_lvl_switch");
    EXPECT_EQ(thing["services"][1]["name"], "color_ctrl");
    EXPECT_EQ(thing["services"][2]["name"], "scene_ctrl");
    EXPECT_EQ(thing["services"][2]["props"]["sup_scenes"], room.scenes);
    // Colour temperature is expected as the last component; comparing with back() would also fail
    // if it were listed elsewhere.
    const json& components = thing["services"][1]["props"]["sup_components"];
    EXPECT_EQ(components.back() == "temp", room.temperature);
  }
}

TEST_F(ServiceRoomsTest, ALevelForARoomIsOneGroupRequestThatEveryLightFollows) {
  StartService();
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.set", "int", 50, "room-50");
  // The report with the command's uid marks the command as carried out, so the requests read next
  // are complete for it.
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    for (const auto& p : got) {
      const json body = json::parse(p.payload, nullptr, false);
      if (p.topic == RoomEvt(1) && body.value("corid", "") == "room-50") return true;
    }
    return false;
  }));
  std::vector<std::string> puts;
  for (const auto& r : sim.Requests()) {
    // Cuts off everything before "/groups", so the expected text does not depend on the user in
    // the path.
    if (r.method == "PUT") puts.push_back(r.path.substr(r.path.rfind("/groups")) + " " + r.body);
  }
  // 50 percent of 255 is 127.5, cut to 127. The body text is compared literally, including the
  // order of its keys.
  EXPECT_EQ(puts, (std::vector<std::string>{R"(/groups/1/action {"on":true,"bri":127})"}));
  // Lights 1 and 5 are the ones this room's commands move.
  for (int light : {1, 5}) {
    const json state = sim.Light(light)["state"];
    EXPECT_EQ(state["on"], true) << light;
    EXPECT_EQ(state["bri"], 127) << light;
  }
  // One level report and no switch report: the room already has a lamp on. In the next test the
  // same command follows an "off" and gives both.
  EXPECT_EQ(RoomReports(hub->Received(), 1),
            (std::vector<std::pair<std::string, json>>{{"evt.lvl.report", 50}}));
}

// Rooms are told like lights: the switch a level makes, the scene recalled by name, every
// get_report the room offers, and where a hold-to-dim stopped, each with the command's uid.
TEST_F(ServiceRoomsTest, RoomsAreReportedLikeLights) {
  // Starts the service directly to set a faster poll. Nothing is cleared here, so the checks below
  // select reports by uid instead of expecting an empty hub.
  StartServiceWith({{"TARVEL_HUE_DISCOVERY_URL", sim.discoveryUrl()},
                    {"TARVEL_POLL_UNIT_MS", "100"}});  // groups read every 400 ms
  ASSERT_TRUE(WaitForBridgeConnected(*hub));
  // The reports with corid `uid` on the room's `service`, as (type, val), once `count` came.
  auto reportsFor = [&](const char* service, const std::string& uid, size_t count) {
    const std::string topic =
        std::string("pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:") + service + "/ad:g1_0";
    // The predicate sees the full list on each call, so it empties this vector first; otherwise a
    // report would be added again at every look.
    std::vector<std::pair<std::string, json>> found;
    // The result of the wait is not used: after a time-out the caller gets what did arrive, and
    // its comparison fails showing just that.
    hub->WaitFor([&](const auto& got) {
      found.clear();
      for (const auto& p : got) {
        const json body = json::parse(p.payload, nullptr, false);
        if (p.topic == topic && body.value("corid", "") == uid) {
          found.emplace_back(body.value("type", ""), body["val"]);
        }
      }
      return found.size() >= count;
    });
    return found;
  };
  using Reports = std::vector<std::pair<std::string, json>>;

  // Switching off first is what makes the next level command also a switch-on, and so gives it two
  // reports, the level before the switch.
  SendToRoom("out_lvl_switch", 1, "cmd.binary.set", "bool", false, "off");
  EXPECT_EQ(reportsFor("out_lvl_switch", "off", 1), (Reports{{"evt.binary.report", false}}));
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.set", "int", 40, "on-at-40");
  EXPECT_EQ(reportsFor("out_lvl_switch", "on-at-40", 2),
            (Reports{{"evt.lvl.report", 40}, {"evt.binary.report", true}}));

  // Asked before any recall, so the later answer "Relax (2)" must come from the recall in between.
  SendToRoom("scene_ctrl", 1, "cmd.scene.get_report", "null", nullptr, "scene-before");
  EXPECT_EQ(reportsFor("scene_ctrl", "scene-before", 1), (Reports{{"evt.scene.report", "none"}}));
  SendToRoom("scene_ctrl", 1, "cmd.scene.set", "string", "Relax (2)", "relax");
  EXPECT_EQ(reportsFor("scene_ctrl", "relax", 1), (Reports{{"evt.scene.report", "Relax (2)"}}));
  SendToRoom("scene_ctrl", 1, "cmd.scene.get_report", "null", nullptr, "scene-after");
  EXPECT_EQ(reportsFor("scene_ctrl", "scene-after", 1),
            (Reports{{"evt.scene.report", "Relax (2)"}}));

  SendToRoom("color_ctrl", 1, "cmd.color.set", "int_map", {{"temp", 2700}}, "warm");
  ASSERT_EQ(reportsFor("color_ctrl", "warm", 1).size(), 1u);
  SendToRoom("color_ctrl", 1, "cmd.color.get_report", "null", nullptr, "colour");
  const auto colour = reportsFor("color_ctrl", "colour", 1);
  ASSERT_EQ(colour.size(), 1u);
  EXPECT_EQ(colour[0].first, "evt.color.report");
  // The bridge stores colour temperature as a whole number of mireds: 1000000 / 2700 is 370.4,
  // stored as 370, and 1000000 / 370 is 2702.7, reported as 2703. Asking for 2700 therefore does
  // not give 2700 back.
  EXPECT_EQ(colour[0].second["temp"], 2703) << "ct 370, as the room's last action has it";

  // Hold-to-dim: nothing while the lights move; the stop tells where they stopped.
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.start", "string", "up", "hold");
  // Has to come before GroupPolls, which clears the recorded requests and with them this one.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return IsGroupPut(r, 1) && r.body.find("bri_inc") != std::string::npos;
  }));
  // Lets two polls pass while the lights move and then clears the hub, so late reports of the
  // earlier steps are not taken for a level reported mid-move.
  ASSERT_TRUE(GroupPolls(2));
  hub->Clear();
  ASSERT_TRUE(GroupPolls(1));
  EXPECT_TRUE(RoomReports(hub->Received(), 1).empty()) << "a level mid-move";
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.stop", "null", nullptr, "release");
  const auto stopped = reportsFor("out_lvl_switch", "release", 1);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].first, "evt.lvl.report");
  // Read after the stop's report has arrived, when the light stands still.
  const int bri = sim.Light(1)["state"]["bri"].get<int>();
  // Whole-number division, as in 102 * 100 / 255 = 40.
  EXPECT_EQ(stopped[0].second, bri * 100 / 255) << "where the room's first light stopped";
  // 40 percent of 255 is 102.
  EXPECT_GT(bri, 102) << "it moved up from 40";
}

TEST_F(ServiceRoomsTest, ASceneRecalledByNameSendsItsIdAndTheLightsTakeItsStates) {
  StartService();
  SendToRoom("scene_ctrl", 1, "cmd.scene.set", "string", "Relax (2)", "relax-2");
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return IsGroupPut(r, 1); }));
  const auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  // The scene's id is the entire body: the bridge applies the stored states itself, and no level
  // or colour is sent along.
  EXPECT_EQ(json::parse(puts[0].body), (json{{"scene", "LivRelax0000002"}}));
  const json ceiling = sim.Light(1)["state"];
  EXPECT_EQ(ceiling["on"], true);
  EXPECT_EQ(ceiling["bri"], 77);
  // A tolerance, because the colour coordinates are floating-point numbers.
  EXPECT_NEAR(ceiling["xy"][0].get<double>(), 0.5612, 1e-4);
  // A recall can also switch lamps off: this scene leaves light 5 dark while light 1 goes on.
  EXPECT_EQ(sim.Light(5)["state"]["on"], false);

  // A name the room does not offer: logged, nothing sent.
  ASSERT_TRUE(sim.ClearRequests());
  // "Nightlight" does exist, but in room 2; names are looked up within the addressed room.
  SendToRoom("scene_ctrl", 1, "cmd.scene.set", "string", "Nightlight", "wrong-room");
  ASSERT_TRUE(service.WaitForStderr("Group 1 has no scene named \"Nightlight\""));
  // Doubles as a marker: once this later command's request is in, one PUT in total means that the
  // refused name sent none.
  SendToRoom("scene_ctrl", 2, "cmd.scene.set", "string", "none", "stop");
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return IsGroupPut(r, 2); }));
  const auto after = Puts();
  ASSERT_EQ(after.size(), 1u) << "the unknown name reached the bridge";
  // "none" is no stored scene, so it goes out as an effect without an id.
  EXPECT_EQ(json::parse(after[0].body), (json{{"effect", "none"}}));
}

TEST_F(ServiceRoomsTest, TwoRoomCommandsAFractionOfASecondApartAreAtMostTwoRequestsASecondApart) {
  StartService();
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.set", "int", 20, "first");
  // The hub's own rhythm, not a wait for the service.
  std::this_thread::sleep_for(100ms);
  SendToRoom("out_lvl_switch", 1, "cmd.lvl.set", "int", 80, "second");
  // Waits for the second command's report, since the pacing may hold its request back for a while.
  ASSERT_TRUE(hub->WaitFor([](const auto& got) {
    for (const auto& p : got) {
      const json body = json::parse(p.payload, nullptr, false);
      if (p.topic == RoomEvt(1) && body.value("corid", "") == "second") return true;
    }
    return false;
  }));
  int puts = 0;
  for (const auto& r : sim.Requests()) {
    if (!IsGroupPut(r, 1)) continue;
    ++puts;
    // The bridge refuses a second group change within a second.
    EXPECT_FALSE(r.refused()) << r.outcome << " " << r.body;
  }
  // One request is fine too: if the first level has not gone out yet, the second may replace it.
  // What counts is that none is refused and that the last level wins.
  EXPECT_LE(puts, 2);
  // 80 percent of 255 is 204; the first command's 20 percent would be 51.
  EXPECT_EQ(sim.Light(1)["state"]["bri"], 204);
  EXPECT_EQ(sim.Light(5)["state"]["bri"], 204);
}

// The vendor's app switches the room off (its Bloom is on in the fixture), then on: each is
// reported once, whether a poll or the event stream sees it first.
class ServiceRoomsStreamTest : public ServiceRoomsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter can be read this early because GoogleTest sets it before it constructs the
  // fixture.
  ServiceRoomsStreamTest() : ServiceRoomsTest(GetParam()) {}
};

TEST_P(ServiceRoomsStreamTest, ARoomSwitchedInTheVendorsAppIsReportedOnce) {
  StartService();
  if (GetParam()) {
    // Without this wait the change could happen before the stream is open, and a poll would report
    // it in the stream variant as well.
    ASSERT_TRUE(sim.WaitForEventStreams(1));
  }
  // Off comes first because the room starts with a lamp on; each round is then a real change.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    hub->Clear();
    ASSERT_TRUE(sim.GroupChange(1, {{"on", on}}));
    ASSERT_TRUE(hub->WaitFor(
        [&](const auto& got) {
          for (const auto& [type, val] : RoomReports(got, 1)) {
            if (type == "evt.binary.report" && val == on) return true;
          }
          return false;
        },
        15s));
    // Two more polls give the slower path its chance to report the same change again.
    ASSERT_TRUE(GroupPolls(2));
    // The exact list rules out a repeat and also a level report beside the switch report.
    EXPECT_EQ(RoomReports(hub->Received(), 1),
              (std::vector<std::pair<std::string, json>>{{"evt.binary.report", on}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, ServiceRoomsStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stream" : "PollOnly"; });

TEST_F(ServiceRoomsTest, RoomsAndScenesChangedAtTheBridgeAreReportedWithoutACommand) {
  StartService();
  // Three changes of different kinds: a new scene in a known room, a new room and a removed zone.
  // The first two should bring an inclusion report, the last an exclusion report.
  ASSERT_TRUE(sim.PutScene({{"id", "HallBright0001"},
                            {"name", "Bright"},
                            {"group", "2"},
                            {"lightstates", {{"2", {{"on", true}, {"bri", 254}}}}}}));
  ASSERT_TRUE(sim.PutGroup({{"id", "7"}, {"name", "Garden"}, {"type", "Room"}, {"lights", {"4"}}}));
  ASSERT_TRUE(sim.RemoveGroup(3));
  ASSERT_TRUE(hub->WaitFor(
      [](const auto& got) {
        return !ThingReports(got, "evt.thing.inclusion_report", "g2").empty() &&
               !ThingReports(got, "evt.thing.inclusion_report", "g7").empty() &&
               !ThingReports(got, "evt.thing.exclusion_report", "g3").empty();
      },
      15s));
  // One further poll, so that a report repeated at each read would show up in the counts below.
  ASSERT_TRUE(GroupPolls(1));
  const auto got = hub->Received();
  const auto hall = ThingReports(got, "evt.thing.inclusion_report", "g2");
  ASSERT_EQ(hall.size(), 1u) << "reported again at every poll";
  // The new scene stands before the older "Nightlight", so the list is not in order of arrival.
  EXPECT_EQ(hall[0]["val"]["services"][2]["props"]["sup_scenes"],
            (json{"none", "colorloop", "Bright", "Nightlight"}));
  const auto garden = ThingReports(got, "evt.thing.inclusion_report", "g7");
  ASSERT_EQ(garden.size(), 1u);
  EXPECT_EQ(garden[0]["val"]["services"][1]["props"]["sup_components"].size(), 5u)
      << "a plug has no colour temperature";
  // The living room did not change, so the news about the others must not cause a report for it.
  EXPECT_TRUE(ThingReports(got, "evt.thing.inclusion_report", "g1").empty());

  // The new scene can be recalled at once.
  ASSERT_TRUE(sim.ClearRequests());
  SendToRoom("scene_ctrl", 2, "cmd.scene.set", "string", "Bright", "bright");
  // The group check has to stand first: it keeps json::parse, which throws on invalid text, away
  // from requests without a JSON body.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) {
    return IsGroupPut(r, 2) && json::parse(r.body) == json{{"scene", "HallBright0001"}};
  }));
}

TEST_F(ServiceRoomsTest, OddRoomsAndScenesNeitherCrashNorStopPolling) {
  // Quotation marks, a four-byte UTF-8 character and great length in one name; it has to survive
  // the bridge's JSON, the service and the hub's message unchanged.
  const std::string odd = "Say \"hi\" \xF0\x9F\x98\x80 " + std::string(200, 'x');
  // Created before the service starts, so its first read of the bridge already meets these
  // entries. This zone has no lights at all.
  ASSERT_TRUE(
      sim.PutGroup({{"id", "8"}, {"name", odd}, {"type", "Zone"}, {"lights", json::array()}}));
  // Room addresses are "g" and a number, which this id cannot supply; the other groups must still
  // be reported.
  ASSERT_TRUE(
      sim.PutGroup({{"id", "abc"}, {"name", "Not a number"}, {"type", "Room"}, {"lights", {"1"}}}));
  ASSERT_TRUE(sim.PutScene(
      {{"id", "Odd1"}, {"name", odd}, {"group", "8"}, {"lightstates", json::object()}}));
  // The same name in the same zone a second time, to be offered with " (2)" added.
  ASSERT_TRUE(sim.PutScene(
      {{"id", "Odd2"}, {"name", odd}, {"group", "8"}, {"lightstates", json::object()}}));
  StartService();
  ASSERT_TRUE(hub->Publish(kAdapterCmd,
                           Command("cmd.system.sync", "hue", "null", nullptr, "sync-2").dump()));
  ASSERT_TRUE(hub->WaitFor(
      [](const auto& got) {
        return !ThingReports(got, "evt.thing.inclusion_report", "g8").empty();
      },
      15s));
  // Taking the first element is allowed because the wait above ended with at least one report for
  // g8.
  const json zone = ThingReports(hub->Received(), "evt.thing.inclusion_report", "g8")[0]["val"];
  EXPECT_EQ(zone["product_name"], odd);
  EXPECT_EQ(zone["services"][2]["props"]["sup_scenes"],
            (json{"none", "colorloop", odd, odd + " (2)"}));

  // A scene of an empty zone, one the zone does not have, a delete of a room: none sends
  // anything the bridge would change, and polling goes on.
  ASSERT_TRUE(sim.ClearRequests());
  SendToRoom("scene_ctrl", 8, "cmd.scene.set", "string", odd + " (2)", "odd");
  // An empty zone's scene is still sent as a group change, although no lamp follows it.
  ASSERT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return IsGroupPut(r, 8); }));
  ASSERT_TRUE(hub->Publish(
      kAdapterCmd,
      Command("cmd.thing.delete", "hue", "str_map", {{"address", "g1"}}, "delete-room").dump()));
  // The log line shows that the delete was handled, so the check for DELETE requests below does
  // not run too early.
  ASSERT_TRUE(service.WaitForStderr("Rooms and zones are not deleted at the bridge: g1"));
  // A change made past the service, which it can learn of by reading the bridge again.
  ASSERT_TRUE(sim.SwitchLightAtWall(3, true, 100));
  ASSERT_TRUE(hub->WaitFor(
      [](const auto& got) {
        for (const auto& p : got) {
          if (p.topic == kLight3Evt) return true;
        }
        return false;
      },
      15s));
  for (const auto& r : sim.Requests()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
  }
  // The room is still there at the bridge, whatever kind of request might have been used to remove
  // it.
  EXPECT_TRUE(sim.Group(1).is_object());
}

}  // namespace
}  // namespace tarvel::testing
