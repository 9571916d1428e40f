/*
 * Checks the router's handling of thing commands: sync, single reports, device lists, inclusion,
 * deletion and uninstall. A test prepares the fake bridge's answers, sends a command, and then
 * compares the captured publications, the HTTP request log and the log lines. Most effects can be
 * checked as soon as Send returns. The inclusion monitor polls the bridge on its own task, so
 * those tests first wait for a poll count or for its quit line. Answers, requests, publications
 * and logs build up over a test, so one that goes through several steps clears them before it
 * counts again.
 */
#include <functional>

#include <gtest/gtest.h>

#include "hue/answers.h"
#include "src/commands/from_tesk.h"
#include "tests/commands/router_fixture.h"
#include "tests/support/wait.h"

namespace tarvel::router::testing {
namespace {

using namespace std::chrono_literals;

// Adds helpers for reading report addresses and for steering the inclusion monitor, whose pause
// and poll answer decide how far it gets while a test watches.
class ThingManagementTest : public RouterTest {
 protected:
  // Addresses of the inclusion or exclusion reports published so far, in order.
  std::vector<std::string> ReportAddresses(const std::string& type) const {
    // Filters on both topic and type, so device lists and reports of the other kind on the same
    // topic drop out and only the order of the wanted reports is compared.
    std::vector<std::string> out;
    for (const auto& [topic, body] : Published()) {
      if (topic == kAdapterEvt && body.value("type", "") == type) {
        out.push_back(body["val"]["address"].get<std::string>());
      }
    }
    return out;
  }
  // Counts what has reached the transport so far. The monitor may add to it at any moment while it
  // runs, so an exact count is only firm once the monitor has quit or is in a long pause.
  size_t NewLightPolls() const { return http.RequestsTo("GET", "/lights/new").size(); }
  // Returns once the command is handled, which for a start includes the POST to /lights, but the
  // polls follow on the monitor's task.
  void Inclusion(bool on) { Send(kAdapterCmd, Command("cmd.thing.inclusion", "hue", "bool", on)); }
  void InclusionPause(std::chrono::milliseconds pause) {
    // Replaces the router, so this must come before the inclusion is started: a monitor belongs to
    // the router that started it. The sync retry pause stays as the fixture set it.
    RestartRouter(RouterTimings{pause, timings.syncRetryPauseUnit});
  }
  // The bridge answers the new-lights poll with `answer` (a JSON object) from now on.
  void NewLightsAnswer(const std::string& answer) {
    http.SetAnswer("GET", BridgePath("/lights/new"), answer);
  }
  // Puts the free function of the same name within reach of the tests without its namespace.
  bool WaitUntil(const std::function<bool()>& done) { return tarvel::testing::WaitUntil(done); }
};

// The fixture's bridge holds lights 1 to 5 and sensors 1 to 3, which makes eight reports. Sensor 3
// is reported here too, although the device list leaves it out.
TEST_F(ThingManagementTest, SyncReportsEveryLightThenEverySensorFromTheTwoLists) {
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3"}));
  // The reports come from the list records: no request per device.
  std::vector<std::string> paths;
  // The whole request log is compared, not just the expected paths, so an added request per device
  // or for the scenes would fail the test.
  for (const auto& r : http.Requests()) paths.push_back(r.method + " " + r.path);
  // This bridge lists no groups: no rooms and zones, and no scenes asked for.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET " + BridgePath("/lights"),
                                             "GET " + BridgePath("/sensors"),
                                             "GET " + BridgePath("/groups")}));
  // The five lights take indexes 0 to 4, so index 5 is the first sensor, s1.
  const auto reports = PublishedOn(kAdapterEvt);
  EXPECT_EQ(reports[0]["val"]["product_name"], "Lamp 1");
  EXPECT_EQ(reports[5]["val"]["product_name"], "Dimmer");
}

// Rooms and zones come last because they are read after the lights and sensors. The light group 3
// in the default groups gets no report.
TEST_F(ThingManagementTest, SyncReportsRoomsAndZonesAfterTheSensors) {
  LoadGroups(DefaultGroups(), DefaultScenes());
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3", "g1", "g2"}));
  EXPECT_EQ(http.RequestsTo("GET", "/scenes").size(), 1u);
  EXPECT_TRUE(http.RequestsTo("GET", "/groups/1").empty()) << "the reports come from the lists";
  const auto reports = PublishedOn(kAdapterEvt);
  // Five lights and three sensors come first, so index 8 is room 1. Its two scenes share the name
  // Relax, and the second is listed as "Relax (2)" so that the two can be told apart.
  EXPECT_EQ(reports[8]["val"]["services"][2]["props"]["sup_scenes"],
            nlohmann::json::array({"none", "colorloop", "Relax", "Relax (2)"}));
  EXPECT_EQ(reports[9]["val"]["product_id"], "Zone");

  // Without the scenes no room is reported: each would seem to have none.
  ClearPublished();
  // Only the scenes fail here, while the groups can still be read. The ten reports of the first
  // sync were cleared above, so the eight counted below are the lights and sensors of the second
  // one.
  http.SetAnswer("GET", BridgePath("/scenes"), "busy", 503);
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report").size(), 8u);
}

// Feeds the state monitor directly, without commands or HTTP, so each call stands for one read of
// the bridge and is compared with the read before it.
TEST_F(ThingManagementTest, RoomsAppearingChangingAndGoingAreReportedWithoutACommand) {
  // value() throws if the list can't be read, so broken test data ends the test here instead of
  // passing for an empty bridge.
  auto groups = [](const nlohmann::json& j) { return hue::ReadGroupList(j).value(); };
  auto scenes = [](const nlohmann::json& j) { return hue::ReadSceneList(j).value(); };
  monitor->processLights(hue::ReadLightList(DefaultLights()).value());
  monitor->processGroups(groups(DefaultGroups()), scenes(DefaultScenes()));
  EXPECT_TRUE(Published().empty()) << "the first read only takes them over";

  // One read carries two changes: room 1 gains a scene, so its inclusion report is sent again, and
  // zone 2 is gone, so it gets an exclusion report.
  nlohmann::json more = DefaultScenes();
  more["LivBright"] = {{"name", "Bright"}, {"type", "GroupScene"}, {"group", "1"}};
  nlohmann::json fewer = DefaultGroups();
  fewer.erase("2");
  monitor->processGroups(groups(fewer), scenes(more));
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(ReportAddresses("evt.thing.exclusion_report"), (std::vector<std::string>{"g2"}));
  const auto reports = PublishedOn(kAdapterEvt);
  // Stops the test before the indexing below if a report is missing. The changed room comes first,
  // then the zone that went.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["val"]["services"][2]["props"]["sup_scenes"],
            nlohmann::json::array({"none", "colorloop", "Bright", "Relax", "Relax (2)"}));
  // No command asked for these reports, so there is no uid to repeat. The default makes a missing
  // corid and an empty one count alike.
  EXPECT_EQ(reports[1].value("corid", ""), "");

  ClearPublished();
  // The same lists again: reports follow from differences between reads, not from the reads
  // themselves.
  monitor->processGroups(groups(fewer), scenes(more));
  EXPECT_TRUE(Published().empty()) << "nothing changed";
}

// The light list is asked for first, and its failure ends the sync before the sensors are
// requested, so the hub does not get a partial picture.
TEST_F(ThingManagementTest, SyncWithoutALightListPublishesNothing) {
  http.SetAnswer("GET", BridgePath("/lights"), "oops", 500);
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(http.RequestsTo("GET", "/sensors").empty());
}

// Four commands give two publications: the report for s2 and the device list. Light 77 is not on
// the bridge and the number 3 is no address string, so neither gets a report.
TEST_F(ThingManagementTest, SingleInclusionReportAndDeviceList) {
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "string", "s2"));
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "string", "l77"));
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "int", 3));
  Send(kAdapterCmd, Command("cmd.network.get_all_nodes", "hue", "null", nullptr));
  const auto published = Published();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].second["val"]["address"], "s2");
  EXPECT_EQ(published[1].second["type"], "evt.network.all_nodes_report");
  std::vector<std::string> listed;
  for (const auto& record : published[1].second["val"]) listed.push_back(record["address"]);
  // Sensor 3 is missing from this list because its type, Daylight, is unsupported, which the log
  // line checked below records.
  EXPECT_EQ(listed, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2"}));
  EXPECT_TRUE(logs->Contains("Unsupported type Daylight , id = 3"));
  EXPECT_TRUE(logs->Contains("Dimmer on"));  // the rules are read and only logged
}

// Shows that the monitor goes on polling while nothing is found, and that the first find ends it.
TEST_F(ThingManagementTest, MonitorFindsALightAtTheThirdPollAndQuits) {
  InclusionPause(std::chrono::seconds(1));  // time enough to change the answer between polls
  NewLightsAnswer(R"({"lastscan":"active"})");
  // The poll answer gives only the name of light 7, so the full record that its report needs has
  // to be available under its own path.
  http.SetAnswer("GET", BridgePath("/lights/7"), DefaultLights()["1"].dump());
  Inclusion(true);
  // After the second poll the monitor pauses for a second, which is when the answer is changed.
  // The third poll is then the first to list light 7.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() >= 2; }));
  NewLightsAnswer(R"({"7":{"name":"Hue Lamp 7"},"lastscan":"active"})");
  ASSERT_TRUE(logs->WaitFor("Inclusion monitor just quit"));
  // The monitor has quit, so the count is final: two empty polls and the one that found the light.
  EXPECT_EQ(NewLightPolls(), 3u);
  EXPECT_TRUE(logs->Contains("Discovered light 7"));
  // Read straight after the quit line appears, so the monitor has to clear its running flag before
  // it writes that line.
  EXPECT_FALSE(router->IsInclusionRunning());
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"), std::vector<std::string>{"l7"});
  EXPECT_EQ(http.RequestsTo("POST", "/lights").size(), 1u);
}

// Keeps the fixture's pause of 1 ms, so the full run of eleven polls is over quickly. The answer
// stays "active" without a light, so the search ends by the poll limit and not by a find.
TEST_F(ThingManagementTest, MonitorGivesUpAfterElevenPolls) {
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  ASSERT_TRUE(logs->WaitFor("Inclusion monitor just quit"));
  EXPECT_EQ(NewLightPolls(), 11u);
  EXPECT_FALSE(router->IsInclusionRunning());
}

// The 5 s pause keeps the first monitor running while the second command arrives. That command
// must not start another search on the bridge, hence the single POST.
TEST_F(ThingManagementTest, SecondStartWhileRunningOnlyLogs) {
  InclusionPause(std::chrono::seconds(5));
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  Inclusion(true);
  EXPECT_TRUE(logs->Contains("One inclusion is alredy running"));
  EXPECT_EQ(http.RequestsTo("POST", "/lights").size(), 1u);
  EXPECT_TRUE(router->IsInclusionRunning());
}

// A stop has to wake the monitor from its pause; if it were noticed only at the next poll, the
// wait below would run out.
TEST_F(ThingManagementTest, StopWhileTheMonitorSleepsEndsItAtOnce) {
  InclusionPause(std::chrono::seconds(30));
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  // Makes sure that the monitor is past its first poll, so that the stop meets it in the pause and
  // the count of one below holds.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 1; }));
  Inclusion(false);
  // Well before the 30 s pause would end.
  ASSERT_TRUE(logs->WaitFor("Inclusion monitor just quit", 1, 5s));
  EXPECT_EQ(NewLightPolls(), 1u);
  EXPECT_FALSE(router->IsInclusionRunning());
}

// Covers a first monitor that is still ending when the second one starts. Each has to know whether
// the running flag is its own, or the old one would switch off the new inclusion.
TEST_F(ThingManagementTest, StopThenStartWithinOnePauseLeavesOneMonitor) {
  InclusionPause(std::chrono::seconds(30));
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 1; }));
  Inclusion(false);
  Inclusion(true);
  // The first monitor would not poll again for 30 s, so a second poll this early must come from
  // the second monitor.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 2; }));
  // The first monitor ended and did not clear the flag of the second.
  ASSERT_TRUE(logs->WaitFor("Inclusion monitor just quit", 1, 5s));
  EXPECT_TRUE(router->IsInclusionRunning());
  // A third start is used as a probe: it is turned down only if the second inclusion still counts
  // as running.
  Inclusion(true);
  EXPECT_TRUE(logs->Contains("One inclusion is alredy running"));
  // One POST for each of the two accepted starts and none for the third.
  EXPECT_EQ(http.RequestsTo("POST", "/lights").size(), 2u);
  // Only the first monitor has quit; a second quit line would mean that the stop had ended both.
  EXPECT_EQ(logs->Count("Inclusion monitor just quit"), 1u);
}

// The bridge reports the failure as an error entry in the answer's body. The monitor must not
// start then, so there is no poll and the flag stays off, which leaves the way free for a later
// start.
TEST_F(ThingManagementTest, FailedSearchStartLeavesInclusionOff) {
  http.SetAnswer(
      "POST", BridgePath("/lights"),
      R"([{"error":{"type":901,"address":"/lights","description":"Internal error, 404"}}])");
  Inclusion(true);
  EXPECT_TRUE(logs->Contains("Failed to start lights inclusion ERROR 901"));
  EXPECT_FALSE(router->IsInclusionRunning());
  EXPECT_EQ(NewLightPolls(), 0u);
}

// Only a light address leads to a DELETE, and only a DELETE that the bridge accepts leads to an
// exclusion report. Each case gives the path and the log text it expects, and whether a report is
// due follows from these two.
TEST_F(ThingManagementTest, DeleteRemovesLightsOnlyAndReportsTheExclusion) {
  struct Case {
    const char* name;
    nlohmann::json request;
    const char* deletedPath;  // nullptr: nothing deleted
    const char* errorLog;     // nullptr: no error logged
  };
  const Case cases[] = {
      {"light", Command("cmd.thing.delete", "hue", "str_map", {{"address", "l3"}}),
       "/lights/3", nullptr},
      {"sensor", Command("cmd.thing.delete", "hue", "str_map", {{"address", "s4"}}), nullptr,
       nullptr},
      {"text value", Command("cmd.thing.delete", "hue", "string", "l3"), nullptr,
       "Wrong msg format"},
      {"no address", Command("cmd.thing.delete", "hue", "str_map", {{"addr", "l3"}}), nullptr,
       "Incorrect address"},
      {"unknown light", Command("cmd.thing.delete", "hue", "str_map", {{"address", "l42"}}),
       "/lights/42", "Failed to delete resource "},
      // Rooms and zones stay on the bridge: the vendor's app made them.
      {"room", Command("cmd.thing.delete", "hue", "str_map", {{"address", "g1"}}), nullptr,
       nullptr},
      {"odd room address", Command("cmd.thing.delete", "hue", "str_map", {{"address", "g1l"}}),
       nullptr, nullptr},
  };
  // Light 42 passes the address check and is refused by the bridge itself, which separates a
  // failed deletion from a malformed command.
  http.SetAnswer(
      "DELETE", BridgePath("/lights/42"),
      R"([{"error":{"type":3,"address":"/lights/42","description":"resource, /lights/42, not available"}}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below use absolute counts, so traces of the case before would spoil them.
    http.ClearRequests();
    ClearPublished();
    logs->Clear();
    Send(kAdapterCmd, c.request);
    const auto published = Published();
    // The empty path matches whatever was deleted, so a DELETE for an unexpected resource is
    // noticed too.
    const auto deletes = http.RequestsTo("DELETE", "");
    if (c.deletedPath != nullptr) {
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_TRUE(deletes[0].path.ends_with(c.deletedPath));
    } else {
      EXPECT_TRUE(deletes.empty());
    }
    // For l3 a path is set and no error, so one report is due. For l42 the path is set but so is
    // an error, and for s4 there is no path, so both expect none.
    const bool reported = c.deletedPath != nullptr && c.errorLog == nullptr;
    ASSERT_EQ(published.size(), reported ? 1u : 0u);
    if (reported) {
      const auto& [topic, body] = published[0];
      EXPECT_EQ(topic, kAdapterEvt);
      EXPECT_EQ(body["type"], "evt.thing.exclusion_report");
      EXPECT_EQ(body["serv"], "hue");
      EXPECT_EQ(body["val_t"], "object");
      // The address can be fixed as l3 because the "light" case is the only one for which reported
      // is true.
      EXPECT_EQ(body["val"], (nlohmann::json{{"address", "l3"}}));
      EXPECT_EQ(body.value("corid", ""), "");
      EXPECT_FALSE(body.contains("src"));
    }
    if (c.errorLog != nullptr) {
      EXPECT_TRUE(logs->Contains(c.errorLog));
    } else {
      // Sensors and rooms are passed over without a complaint about format or address, even for
      // the odd address g1l.
      EXPECT_FALSE(logs->Contains("Wrong msg format") || logs->Contains("Incorrect address"));
    }
  }
}

// Unlike the report after a deletion, these carry a source and the uid of the command, so the hub
// can tell which request they belong to.
TEST_F(ThingManagementTest, UninstallReportsEveryDeviceWithSourceAndCorid) {
  Send(kAdapterCmd, Command("cmd.app.uninstall", "hue", "null", nullptr, "bye-1"));
  const auto published = Published();
  std::vector<std::string> addresses;
  for (const auto& [topic, body] : published) {
    EXPECT_EQ(topic, kAdapterEvt);
    EXPECT_EQ(body["type"], "evt.thing.exclusion_report");
    EXPECT_EQ(body["src"], "hue");
    EXPECT_EQ(body["corid"], "bye-1");
    addresses.push_back(body["val"]["address"]);
  }
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3"}));
  EXPECT_TRUE(logs->Contains("Deleting device {l1}"));
  // Uninstalling only withdraws the devices from the hub; nothing is deleted on the bridge.
  EXPECT_TRUE(http.RequestsTo("DELETE", "").empty());
}

// The order matches that of a sync, and again no DELETE is sent for a room or zone.
TEST_F(ThingManagementTest, UninstallWithdrawsRoomsAndZonesAfterTheSensors) {
  LoadGroups(DefaultGroups(), DefaultScenes());
  Send(kAdapterCmd, Command("cmd.app.uninstall", "hue", "null", nullptr, "bye-3"));
  EXPECT_EQ(ReportAddresses("evt.thing.exclusion_report"),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3", "g1", "g2"}));
  EXPECT_TRUE(http.RequestsTo("DELETE", "").empty());
}

// Commands may name the service "tarvel" instead of "hue", but the reports still say "hue". Eight
// reports stand for five lights and three sensors.
TEST_F(ThingManagementTest, AdapterNameWorksForThingCommandsToo) {
  Send(kAdapterCmd, Command("cmd.app.uninstall", "tarvel", "null", nullptr, "bye-2"));
  const auto published = Published();
  ASSERT_EQ(published.size(), 8u);
  EXPECT_EQ(published[0].second["serv"], "hue");
}

}  // namespace
}  // namespace tarvel::router::testing
