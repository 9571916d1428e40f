/*
 * Checks how the router manages devices: syncing, searching for new lights, deleting and
 * uninstalling. Commands go to the adapter topic, and the tests then compare the reports, the
 * simulator's recorded requests and the log. The search tests revolve around a monitor that polls
 * the bridge for new lights with a pause between polls. They choose the pause length to hold the
 * monitor at a known point while the next command or a changed bridge answer arrives.
 */
#include <gtest/gtest.h>

#include "src/router/from_tesk.h"
#include "tests/router/router_fixture.h"

namespace tarvel::router::testing {
namespace {

using namespace std::chrono_literals;

// Adds helpers for driving the inclusion monitor to the shared fixture. Poll counts come from the
// simulator's request record, so they start again from zero when that record is cleared.
class ThingManagementTest : public RouterTest {
 protected:
  // Addresses of the inclusion or exclusion reports published so far, in order.
  std::vector<std::string> ReportAddresses(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& [topic, body] : Published()) {
      if (topic == kAdapterEvt && body.value("type", "") == type) {
        out.push_back(body["val"]["address"].get<std::string>());
      }
    }
    return out;
  }
  size_t NewLightPolls() { return RequestsTo(*sim, "GET", "/lights/new").size(); }
  void Inclusion(bool on) {
    Send(kAdapterCmd, Command("cmd.thing.inclusion", "hue", "bool", on));
  }
  void RestartRouter(std::chrono::milliseconds pollPause) {
    // The old router is destroyed before the new one is built on the same transport, so two never
    // handle the same command. The pause is set in between because the router receives its timings
    // on construction.
    router.reset();
    timings.inclusionPollPause = pollPause;
    router = std::make_unique<FromTeskRouter>(transport, *lifecycle, *configs, slot, *client,
                                              *monitor, *session, timings);
    router->Start();
  }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the deadline, so it is tried at least once. It is only
    // sampled every 5 ms: an exact count such as "== 1" is dependable only when the poll pause is
    // much longer than that.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The bridge answers the new-lights poll with `answer` (a JSON object) from now on.
  void NewLightsAnswer(const std::string& answer) {
    ASSERT_TRUE(sim->SetCannedAnswer("GET", "/api/" + sim->user() + "/lights/new", answer));
  }
};

// The simulator starts with five lights and six sensors, and the order of the reports is part of
// the check.
TEST_F(ThingManagementTest, SyncReportsEveryLightThenEverySensor) {
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  PublishedBeforeMarker();
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3", "s4",
                                      "s5", "s6"}));
}

// When the light list fails, the sync stops there: the sensors are not even requested.
TEST_F(ThingManagementTest, SyncWithoutALightListPublishesNothing) {
  ASSERT_TRUE(sim->SetCannedAnswer("GET", "/api/" + sim->user() + "/lights", "oops", 500));
  Send(kAdapterCmd, Command("cmd.system.sync", "hue", "null", nullptr));
  EXPECT_TRUE(PublishedBeforeMarker().empty());
  EXPECT_TRUE(RequestsTo(*sim, "GET", "/sensors").empty());
}

// Four commands but two answers: the unknown light l77 and the integer value bring no report. The
// answers come in the order of the commands.
TEST_F(ThingManagementTest, SingleInclusionReportAndDeviceList) {
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "string", "s2"));
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "string", "l77"));
  Send(kAdapterCmd, Command("cmd.thing.get_inclusion_report", "hue", "int", 3));
  Send(kAdapterCmd, Command("cmd.network.get_all_nodes", "hue", "null", nullptr));
  const auto published = PublishedBeforeMarker();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].second["val"]["address"], "s2");
  EXPECT_EQ(published[1].second["type"], "evt.network.all_nodes_report");
}

TEST_F(ThingManagementTest, MonitorFindsALightAtTheThirdPollAndQuits) {
  RestartRouter(1s);  // time enough to change the bridge's answer between two polls
  NewLightsAnswer(R"({"lastscan":"active"})");
  ASSERT_TRUE(sim->PutLight(7, {{"name", "Hue Lamp 7"},
                               {"state", {{"on", false}, {"bri", 1}, {"reachable", true}}},
                               {"productid", "Philips-LWB014-1-A19DLv3"},
                               {"manufacturername", "Signify Netherlands B.V."}}));
  Inclusion(true);
  // After two polls without a result, the answer is changed within the one-second pause, so the
  // third poll is the first to see light 7. The scan still reads "active", so it is the found
  // light that ends the monitor.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() >= 2; }));
  NewLightsAnswer(R"({"7":{"name":"Hue Lamp 7"},"lastscan":"active"})");
  ASSERT_TRUE(WaitForLog("Inclusion monitor just quit"));
  EXPECT_EQ(NewLightPolls(), 3u);
  EXPECT_TRUE(logs->Contains("Discovered light 7"));
  EXPECT_FALSE(router->IsInclusionRunning());
  EXPECT_EQ(ReportAddresses("evt.thing.inclusion_report"), std::vector<std::string>{"l7"});
  EXPECT_EQ(RequestsTo(*sim, "POST", "/lights").size(), 1u);
}

// The scan never finishes and no light turns up, so only the poll limit can end the monitor. The
// fixture's short pauses let all eleven polls fit within the log wait.
TEST_F(ThingManagementTest, MonitorGivesUpAfterElevenPolls) {
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  ASSERT_TRUE(WaitForLog("Inclusion monitor just quit"));
  EXPECT_EQ(NewLightPolls(), 11u);
  EXPECT_FALSE(router->IsInclusionRunning());
}

TEST_F(ThingManagementTest, SecondStartWhileRunningOnlyLogs) {
  // The long pause keeps the first monitor alive when the second start arrives. A single POST
  // shows that the second start did not begin another search.
  RestartRouter(5s);
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  Inclusion(true);
  ASSERT_TRUE(WaitForLog("One inclusion is alredy running"));
  EXPECT_EQ(RequestsTo(*sim, "POST", "/lights").size(), 1u);
  EXPECT_TRUE(router->IsInclusionRunning());
}

TEST_F(ThingManagementTest, StopWhileTheMonitorSleepsEndsItAtOnce) {
  RestartRouter(30s);
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  // Once the first poll is recorded, the monitor has only its 30 s pause ahead, so the stop has to
  // cut that pause short.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 1; }));
  Inclusion(false);
  // Well before the 30 s pause would end.
  ASSERT_TRUE(WaitForLog("Inclusion monitor just quit", 1, 5s));
  EXPECT_EQ(NewLightPolls(), 1u);
  EXPECT_FALSE(router->IsInclusionRunning());
}

TEST_F(ThingManagementTest, StopThenStartWithinOnePauseLeavesOneMonitor) {
  RestartRouter(30s);
  NewLightsAnswer(R"({"lastscan":"active"})");
  Inclusion(true);
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 1; }));
  Inclusion(false);
  Inclusion(true);
  // The second poll must come from the second monitor: this wait gives up after 10 s, well before
  // a 30 s pause could let the first one poll again.
  ASSERT_TRUE(WaitUntil([&] { return NewLightPolls() == 2; }));
  // The first monitor ended and did not clear the flag of the second.
  ASSERT_TRUE(WaitForLog("Inclusion monitor just quit", 1, 5s));
  EXPECT_TRUE(router->IsInclusionRunning());
  // A third start tests the flag by its effect: it is turned away, so the searches stay at two.
  Inclusion(true);
  ASSERT_TRUE(WaitForLog("One inclusion is alredy running"));
  EXPECT_EQ(RequestsTo(*sim, "POST", "/lights").size(), 2u);
  EXPECT_EQ(logs->Count("Inclusion monitor just quit"), 1u);
}

// If the bridge refuses the search, the running flag must be off afterwards and no poll may be
// made, or later starts would be turned away.
TEST_F(ThingManagementTest, FailedSearchStartLeavesInclusionOff) {
  ASSERT_TRUE(sim->SetCannedAnswer(
      "POST", "/api/" + sim->user() + "/lights",
      R"([{"error":{"type":901,"address":"/lights","description":"Internal error, 404"}}])"));
  Inclusion(true);
  ASSERT_TRUE(WaitForLog("Failed to start lights inclusion ERROR 901"));
  EXPECT_FALSE(router->IsInclusionRunning());
  EXPECT_EQ(NewLightPolls(), 0u);
}

TEST_F(ThingManagementTest, DeleteRemovesLightsOnlyAndReportsTheExclusion) {
  struct Case {
    const char* name;
    nlohmann::json request;
    const char* deletedPath;  // nullptr: nothing deleted
    const char* errorLog;     // nullptr: no error logged
  };
  // Only an object value with an "address" key that names a light leads to a DELETE. The unknown
  // light l42 does reach the bridge, but its failed deletion must not be reported as an exclusion.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the reset brings back the deleted l3 and drops recorded requests,
    // while old messages and log lines would otherwise satisfy or spoil the checks below.
    ASSERT_TRUE(sim->Reset());
    hub.Clear();
    logs->Clear();
    Send(kAdapterCmd, c.request);
    const auto published = PublishedBeforeMarker();
    // The empty suffix matches any path, so a DELETE to an unexpected address is caught too.
    const auto deletes = RequestsTo(*sim, "DELETE", "");
    if (c.deletedPath != nullptr) {
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_TRUE(deletes[0].path.ends_with(c.deletedPath));
    } else {
      EXPECT_TRUE(deletes.empty());
    }
    const bool reported = c.deletedPath != nullptr && c.errorLog == nullptr;
    ASSERT_EQ(published.size(), reported ? 1u : 0u);
    if (reported) {
      const auto& [topic, body] = published[0];
      EXPECT_EQ(topic, kAdapterEvt);
      EXPECT_EQ(body["type"], "evt.thing.exclusion_report");
      EXPECT_EQ(body["serv"], "hue");
      EXPECT_EQ(body["val_t"], "object");
      EXPECT_EQ(body["val"], (nlohmann::json{{"address", "l3"}}));
      // The default makes a missing corid count the same as an empty one. Unlike the uninstall
      // reports, this one carries no src either.
      EXPECT_EQ(body.value("corid", ""), "");
      EXPECT_FALSE(body.contains("src"));
    }
    if (c.errorLog != nullptr) {
      EXPECT_TRUE(logs->Contains(c.errorLog));
    } else {
      EXPECT_FALSE(logs->Contains("Wrong msg format") || logs->Contains("Incorrect address"));
    }
  }
}

// Uninstalling only tells the hub that the devices are gone. The bridge keeps them, as the check
// for no DELETE requests shows.
TEST_F(ThingManagementTest, UninstallReportsEveryDeviceWithSourceAndCorid) {
  Send(kAdapterCmd, Command("cmd.app.uninstall", "hue", "null", nullptr, "bye-1"));
  const auto published = PublishedBeforeMarker();
  std::vector<std::string> addresses;
  for (const auto& [topic, body] : published) {
    EXPECT_EQ(topic, kAdapterEvt);
    EXPECT_EQ(body["type"], "evt.thing.exclusion_report");
    EXPECT_EQ(body["src"], "hue");
    EXPECT_EQ(body["corid"], "bye-1");
    addresses.push_back(body["val"]["address"]);
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "s1", "s2", "s3",
                                                 "s4", "s5", "s6"}));
  EXPECT_TRUE(logs->Contains("Deleting device {l1}"));
  EXPECT_TRUE(RequestsTo(*sim, "DELETE", "").empty());
}

// The command may name the service "tarvel" instead of "hue", but the reports still say "hue".
// Eleven is the five lights plus the six sensors.
TEST_F(ThingManagementTest, AdapterNameWorksForThingCommandsToo) {
  Send(kAdapterCmd, Command("cmd.app.uninstall", "tarvel", "null", nullptr, "bye-2"));
  const auto published = PublishedBeforeMarker();
  ASSERT_EQ(published.size(), 11u);
  EXPECT_EQ(published[0].second["serv"], "hue");
}

}  // namespace
}  // namespace tarvel::router::testing
