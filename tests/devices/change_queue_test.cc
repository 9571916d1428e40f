// The device states' light changes against a fake bridge: pace, merging, retries, reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/devices/device_states.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The "u" in the path is the user name that start() stores in the bridge slot.
constexpr const char* kPut = "/api/u/lights/1/state";

// Sets up the device states with a fake bridge behind them. Commands go in through Want, the
// requests show up in http, and the reports are caught by the publish hook. Sending happens on a
// task of the device states' own, so tests wait for a request or for idleness before they check.
class ChangeQueueTest : public ::testing::Test {
 protected:
  // A pace of one change per 100 ms window, so waiting commands merge; short refusal pauses.
  void start(DeviceStatesOptions options = {
                 .lightChangesPerSecond = 1,
                 .refusedPause = {.window = 100ms, .refusedFirst = 10ms, .refusedMax = 20ms},
                 .giveUpAfter = 300ms}) {
    // The slot has to hold a bridge before commands arrive, since the address and user of each
    // request come from it.
    slot.Store(hue::HueBridge{"127.0.0.1", "u", "id"});
    devices = std::make_unique<DeviceStates>(nullptr, slot, client, "1", options);
    // The hook is called off the test's thread, so reports is only touched under mu. Each report
    // becomes one line, such as "l1_0 evt.lvl.report 10 a": address, type, value and the uid of
    // the command.
    devices->SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
      std::scoped_lock lock(mu);
      reports.push_back(address.ServiceAddress + " " + msg.Type + " " +
                        json::parse(msg.SerializeToJson().value()).at("val").dump() + " " +
                        msg.CorrelationID);
    });
    // Rooms 1, 2 and 9, lit, as a read of the bridge would have them: only rooms take
    // commands.
    std::vector<hue::HueGroup> rooms;
    for (int id : {1, 2, 9}) {
      hue::HueGroup room;
      room.id = id;
      room.type = "Room";
      room.state.any_on = room.state.all_on = room.action.on = true;
      rooms.push_back(room);
    }
    devices->TakeGroups(rooms, {}, std::chrono::steady_clock::now());
  }
  // Queues a brightness change that also switches the light on. The level to report is given apart
  // from the change, and uid comes back in the report, which shows which command was answered.
  void level(int light, uint8_t bri, const std::string& uid) {
    devices->Want(light, LightCommand{.change = {.on = true, .bri = bri},
                                      .serviceAddress = "l" + std::to_string(light) + "_0",
                                      .corid = uid,
                                      .report = LightCommand::Report::kLevel,
                                      .level = bri});
  }
  // Sets no brightness, so the request body holds only the on value.
  void onOff(int light, bool on, const std::string& uid) {
    devices->Want(light, LightCommand{.change = {.on = on},
                                      .serviceAddress = "l" + std::to_string(light) + "_0",
                                      .corid = uid,
                                      .report = LightCommand::Report::kBinary});
  }
  // Gives path and body together, in the order sent, so one comparison covers target, content and
  // sequence.
  std::vector<std::string> bodies(const std::string& suffix = "/state") {
    std::vector<std::string> out;
    for (const auto& r : http.RequestsTo("PUT", suffix)) out.push_back(r.path + " " + r.body);
    return out;
  }
  // Returns quietly after 5 s even if the count was not reached, so it is up to the checks that
  // follow to notice missing requests.
  void waitForPuts(size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (http.RequestsTo("PUT", "/state").size() < count &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> published() {
    std::scoped_lock lock(mu);
    return reports;
  }

  tarvel::testing::LogCapture logs;
  tarvel::testing::FakeHttpTransport http;
  // Built on http, which therefore has to stay declared above it.
  hue::HueClient client{hue::HueClientOptions{}, http};
  hue::BridgeSlot slot;
  std::unique_ptr<DeviceStates> devices;
  std::mutex mu;
  std::vector<std::string> reports;  // guarded by mu
};

// Command a goes out at once and uses up the window. Commands b and c then wait together and
// become one request with c's brightness, so level 20 is neither sent nor reported.
TEST_F(ChangeQueueTest, CommandsWaitingForTheirTurnMergeAndOnlyTheLastIsReported) {
  start();
  level(1, 10, "a");
  waitForPuts(1);  // the next two wait for the window and merge
  level(1, 20, "b");
  level(1, 30, "c");
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{kPut + std::string(R"( {"on":true,"bri":10})"),
                                                kPut + std::string(R"( {"on":true,"bri":30})")}));
  EXPECT_EQ(published(),
            (std::vector<std::string>{"l1_0 evt.lvl.report 10 a", "l1_0 evt.lvl.report 30 c"}));
}

// A pace of 0 switches off the waiting, and with it the merging: light 1 gets both its reports,
// with the one for light 2 between them.
TEST_F(ChangeQueueTest, UnpacedEveryCommandIsARequestOfItsOwnInArrivalOrder) {
  start({.lightChangesPerSecond = 0});
  level(1, 10, "a");
  level(2, 20, "b");
  level(1, 30, "c");
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  EXPECT_EQ(published(),
            (std::vector<std::string>{"l1_0 evt.lvl.report 10 a", "l2_0 evt.lvl.report 20 b",
                                      "l1_0 evt.lvl.report 30 c"}));
}

// Merging must not simply join the fields: the waiting brightness of 50 has to go when the off
// arrives, or the request would carry both.
TEST_F(ChangeQueueTest, OffAfterALevelLeavesOnlyTheOff) {
  start();
  level(1, 10, "first");
  waitForPuts(1);  // the next two wait for the window and merge
  level(1, 50, "a");
  onOff(1, false, "b");
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  EXPECT_EQ(bodies().back(), kPut + std::string(R"( {"on":false})"));
  EXPECT_EQ(published().back(), "l1_0 evt.binary.report false b");
  // One report for the first level and one for the off.
  EXPECT_EQ(published().size(), 2u) << "the level merged away is not reported";
}

// Light 2's second command replaces the content of its waiting change but keeps its place, so
// light 2 is still served before light 3, now with level 25 and uid d.
TEST_F(ChangeQueueTest, LightsAreServedInTheOrderOfTheirFirstCommand) {
  start();
  level(1, 10, "a");
  level(2, 20, "b");
  level(3, 30, "c");
  level(2, 25, "d");  // merges into light 2's waiting change: no new place in the line
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  std::vector<std::string> order;
  for (const auto& r : http.RequestsTo("PUT", "/state")) order.push_back(r.path);
  EXPECT_EQ(order,
            (std::vector<std::string>{kPut, "/api/u/lights/2/state", "/api/u/lights/3/state"}));
  EXPECT_EQ(published()[1], "l2_0 evt.lvl.report 25 d");
}

// Overload can show as a status, 429 or 503, or as an error of type 901 in an answer with status
// 200, so the body has to be looked at as well. Types 201 and 7 would fail the same way again and
// are given up at once, without a report.
TEST_F(ChangeQueueTest, OverloadIsRetriedAndAnErrorNoRetryMendsIsNot) {
  const struct {
    const char* name;
    int status;
    const char* body;
    bool retried;
  } cases[] = {
      {"429 as HTML", 429, "<html><body>Too Many Requests</body></html>", true},
      {"503", 503, "", true},
      {"901 in a 200 answer", 200,
       R"([{"error":{"type":901,"address":"/lights/1/state","description":"Internal error, 503"}}])",
       true},
      {"201 device off", 200,
       R"([{"error":{"type":201,"address":"/lights/1/state/bri","description":"off"}}])", false},
      {"7 invalid value", 200,
       R"([{"error":{"type":7,"address":"/lights/1/state/bri","description":"invalid"}}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and reports are counted from zero in each case, and the new answer is in place
    // before the device states start.
    http.ClearRequests();
    http.SetAnswer("PUT", kPut, c.body, c.status);
    {
      std::scoped_lock lock(mu);
      reports.clear();
    }
    // Builds new device states for each case, so the slower pace and longer pauses after refusals
    // do not carry over into the next.
    start();
    level(1, 40, "x");
    if (c.retried) {
      // The bridge takes it once it recovers: reported then, once.
      waitForPuts(2);
      http.SetAnswer("PUT", kPut, R"([{"success":{"/lights/1/state/bri":40}}])");
    }
    ASSERT_TRUE(devices->WaitIdleForTest(5s));
    EXPECT_EQ(http.RequestsTo("PUT", "/state").size() > 1, c.retried);
    // A retried change is reported once, after the accepted request, and not for each attempt.
    EXPECT_EQ(published(), c.retried ? std::vector<std::string>{"l1_0 evt.lvl.report 40 x"}
                                     : std::vector<std::string>{});
    // Ends the sending task before the next case clears the request log and changes the answer.
    devices.reset();
  }
}

// With one change per 300 ms for each kind, the second group change has to wait. A shared pace
// would hold up the light behind it.
TEST_F(ChangeQueueTest, GroupsKeepTheirOwnPaceAndHoldUpNoLight) {
  start(DeviceStatesOptions{
      .lightChangesPerSecond = 1,
      .groupChangesPerSecond = 1,
      .refusedPause = {.window = 300ms, .refusedFirst = 10ms, .refusedMax = 20ms}});
  auto group = [&](uint8_t bri, const std::string& uid) {
    devices->Want(ChangeTarget::Group(1), LightCommand{.change = {.on = true, .bri = bri},
                                                       .serviceAddress = "g1_0",
                                                       .corid = uid,
                                                       .report = LightCommand::Report::kLevel,
                                                       .level = bri});
  };
  group(10, "a");
  // Waits for the group's first request, so that b and c find the window used up. waitForPuts
  // can't serve here because it looks only at /state requests.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (http.RequestsTo("PUT", "/action").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  group(20, "b");  // waits for the group's window with the next, and merges with it
  group(30, "c");
  level(1, 40, "d");  // a light has its own pace: it goes out while the group waits
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  // Takes lights and groups in one list, since the order between the two is what counts: the
  // light's request, though queued last, goes out before the group's second.
  std::vector<std::string> sent;
  for (const auto& r : http.Requests()) {
    if (r.method == "PUT") sent.push_back(r.path + " " + r.body);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"(/api/u/groups/1/action {"on":true,"bri":10})",
                                            R"(/api/u/lights/1/state {"on":true,"bri":40})",
                                            R"(/api/u/groups/1/action {"on":true,"bri":30})"}));
  EXPECT_EQ(published(),
            (std::vector<std::string>{"g1_0 evt.lvl.report 10 a", "l1_0 evt.lvl.report 40 d",
                                      "g1_0 evt.lvl.report 30 c"}));
}

// Type 3 means that the resource is missing, and type 7 here that the scene is not accepted.
// Neither would go better on a second try, and each gets a log line of its own.
TEST_F(ChangeQueueTest, AGroupTheBridgeDoesNotKnowIsLoggedAndNotRetried) {
  http.SetAnswer(
      "PUT", "/api/u/groups/9/action",
      R"([{"error":{"type":3,"address":"/groups/9/action","description":"resource, /groups/9/action, not available"}}])");
  http.SetAnswer(
      "PUT", "/api/u/groups/2/action",
      R"([{"error":{"type":7,"address":"/groups/2/action/scene","description":"invalid value, Gone, for parameter, scene"}}])");
  start();
  devices->Want(ChangeTarget::Group(9), LightCommand{.change = {.on = true},
                                                     .serviceAddress = "g9_0",
                                                     .report = LightCommand::Report::kBinary});
  devices->Want(ChangeTarget::Group(2),
                LightCommand{.change = {.scene = "Gone"}, .serviceAddress = "g2_0"});
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  // One request for each group, so neither was sent again.
  EXPECT_EQ(http.RequestsTo("PUT", "/action").size(), 2u);
  EXPECT_TRUE(logs.Contains("Can't find group with id = 9"));
  EXPECT_TRUE(logs.Contains("Group 2 did not recall scene Gone"));
  EXPECT_TRUE(published().empty());
}

// The bridge never recovers, so the change is tried until giveUpAfter, here 300 ms, has passed.
// Then it is dropped without a report, and one warning covers all the attempts.
TEST_F(ChangeQueueTest, AChangeTheBridgeKeepsRefusingIsDroppedWithOneWarning) {
  http.SetAnswer("PUT", kPut, "", 503);
  start();
  level(1, 40, "x");
  ASSERT_TRUE(devices->WaitIdleForTest(5s));
  EXPECT_EQ(logs.Count("Light 1: change dropped after"), 1u);
  EXPECT_TRUE(published().empty());
  // One change per 100 ms window leaves room for tries at about 0, 100 and 200 ms before the
  // limit, hence more than two.
  EXPECT_GT(http.RequestsTo("PUT", "/state").size(), 2u);
}

}  // namespace
}  // namespace tarvel::router

namespace tarvel::router {
namespace {

// The bridge task the device states run on ends when they go: idle, or waiting an hour to
// retry a change the bridge refused as overloaded.
TEST_F(ChangeQueueTest, TheTaskEndsAtOnceWhereverItWaits) {
  // The two rounds cover the two places where the task can be waiting: for a new command, and for
  // the time of the next attempt.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "waiting to retry a refused change" : "idle");
    http.ClearRequests();
    http.SetAnswer("PUT", kPut, "", refused ? 503 : 200);
    // With each of these waits an hour long, the task can end in time only if the destructor wakes
    // it; no pause will run out by itself during the test.
    start({.lightChangesPerSecond = 1,
           .refusedPause = {.window = 1h, .refusedFirst = 1h, .refusedMax = 1h},
           .giveUpAfter = 2h});
    if (refused) {
      level(1, 100, "u1");
      waitForPuts(1);
      // Also catches the case where waitForPuts gave up, as the round would then test the idle
      // state a second time.
      ASSERT_EQ(bodies().size(), 1u);
    }
    // Destroying the device states has to end their task, so a wait that is not interrupted shows
    // here as a destructor that takes too long.
    tarvel::testing::ReturnsWithin("~DeviceStates", [&] { devices.reset(); });
  }
}

}  // namespace
}  // namespace tarvel::router
