/*
 * Checks how commands published on the hub become requests to a simulated bridge and reports back
 * on the hub. Two tests call the parsing helpers directly; the rest send commands and leave the
 * work to the routing task. That task runs on its own, so a test either waits for a message on a
 * known topic or collects what was published ahead of a marker command. The marker is how a test
 * can tell that nothing came, without guessing a delay.
 */
#include "src/router/from_tesk.h"

#include <gtest/gtest.h>

#include "tests/router/router_fixture.h"

namespace tarvel::router::testing {
namespace {

// A light address is "l" and a number, with an optional "_" and number after it: "l12_0" and "l12"
// both mean 12. The whole text has to fit, so "l3_0x" gives nothing, and neither does a number too
// large for an int.
TEST(LightNumberTest, ServiceAddressesGiveTheBridgeLightNumber) {
  struct Case {
    const char* address;
    std::optional<int> light;
  };
  const Case cases[] = {
      {"l12_0", 12},      {"l7", 7},        {"l10_0", 10},   {"l3_0", 3},
      {"s3_0", std::nullopt}, {"", std::nullopt}, {"l", std::nullopt}, {"l_0", std::nullopt},
      {"l3_0x", std::nullopt}, {"x3_0", std::nullopt}, {"l99999999999_0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromTeskRouter::LightNumberFromServiceAddress(c.address), c.light) << c.address;
  }
}

// At most one sign is allowed, and the number must take up the whole text, so spaces, "0x1" and
// "1.5" are refused. Twenty nines do not fit in 64 bits and give no value, not the nearest limit.
TEST(ParseDecimalIntTest, AcceptsOnlyASignedDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"12", 12},       {"-3", -3},         {"+5", 5},          {"0", 0},
      {"", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x1", std::nullopt}, {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.value) << c.text;
}

using FromTeskRouterTest = RouterTest;

// Each command is wrong in one respect: a service or a type that is not handled, or "HUE" in
// capitals, since service names are matched by case.
TEST_F(FromTeskRouterTest, UnknownServiceOrTypePublishesNothing) {
  Send(DeviceCmd("out_bin_switch", "l1_0"), Command("cmd.binary.set", "out_bin_switch", "bool", true));
  Send(kAdapterCmd, Command("cmd.no.such_command", "hue", "null", nullptr));
  Send(kAdapterCmd, Command("cmd.state.get_full_report", "HUE", "null", nullptr));
  Send(DeviceCmd("out_lvl_switch", "l1_0"), Command("cmd.lvl.start", "out_lvl_switch", "string", "up"));
  EXPECT_TRUE(PublishedBeforeMarker().empty());
  // Only the marker reached the bridge.
  EXPECT_EQ(RequestsTo(*sim, "PUT", "/state").size(), 1u);
}

// The payloads are published as raw text, because some are not JSON at all. The marker coming
// through afterwards shows that the routing task outlived all five.
TEST_F(FromTeskRouterTest, MalformedPayloadsDoNotStopTheRoutingTask) {
  ASSERT_TRUE(hub.Publish(kAdapterCmd, "not json at all"));
  ASSERT_TRUE(hub.Publish(kAdapterCmd, "{\"type\": 5, \"serv\": [1], \"val\": {}}"));
  ASSERT_TRUE(hub.Publish(DeviceCmd("out_lvl_switch", "l1_0"),
                          R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":"high"})"));
  ASSERT_TRUE(hub.Publish(DeviceCmd("color_ctrl", "l1_0"),
                          R"({"type":"cmd.color.set","serv":"color_ctrl","val_t":"int_map","val":[1,2]})"));
  ASSERT_TRUE(hub.Publish(kAdapterCmd, ""));
  const auto before = PublishedBeforeMarker();
  // The level with a text value is sent as level 0 and reported; nothing else is published.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].second["type"], "evt.lvl.report");
  EXPECT_EQ(before[0].second["val"], 0);
}

TEST_F(FromTeskRouterTest, AdapterNameIsHandledAsHueAndRepliesSayHue) {
  Send(kAdapterCmd, Command("cmd.state.get_full_report", "tarvel", "null", nullptr, "full-1"));
  ASSERT_TRUE(WaitForOn(kAdapterEvt));
  const auto reply = Published().front().second;
  EXPECT_EQ(reply["type"], "evt.state.full_report");
  EXPECT_EQ(reply["serv"], "hue");
  // The reply repeats the request's corid, which lets a sender match it to its command.
  EXPECT_EQ(reply["corid"], "full-1");
}

// The two requests differ only in resp_to and corid, so the corid shows which reply went to which
// topic, and that they kept their order.
TEST_F(FromTeskRouterTest, RepliesGoToRespToElseToTheAdapterTopic) {
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  auto withRespTo = Command("cmd.state.get_full_report", "hue", "null", nullptr, "with");
  withRespTo["resp_to"] = respTo;
  Send(kAdapterCmd, withRespTo);
  Send(kAdapterCmd, Command("cmd.state.get_full_report", "hue", "null", nullptr, "without"));
  const auto published = PublishedBeforeMarker();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].first, respTo);
  EXPECT_EQ(published[0].second["corid"], "with");
  EXPECT_EQ(published[1].first, kAdapterEvt);
  EXPECT_EQ(published[1].second["corid"], "without");
}

// The reply must not be lost when its topic is unusable; it goes where a request without resp_to
// is answered.
TEST_F(FromTeskRouterTest, AnUnusableRespToFallsBackToTheAdapterTopic) {
  auto request = Command("cmd.state.get_full_report", "hue", "null", nullptr, "bad-resp-to");
  request["resp_to"] = "pt:j1/mt:rsp/#";  // a pattern, not a topic one can publish to
  Send(kAdapterCmd, request);
  ASSERT_TRUE(WaitForOn(kAdapterEvt));
  EXPECT_EQ(Published().front().second["corid"], "bad-resp-to");
}

// The delay makes the later commands arrive while an earlier one is still being handled. Six
// different levels, 10 to 60, make a lost, repeated or overtaken command visible.
TEST_F(FromTeskRouterTest, CommandsWaitingBehindASlowBridgeAreHandledInOrder) {
  ASSERT_TRUE(sim->SetDelay(std::chrono::milliseconds(100)));
  for (int level = 10; level <= 60; level += 10) {
    Send(DeviceCmd("out_lvl_switch", "l2_0"),
         Command("cmd.lvl.set", "out_lvl_switch", "int", level, "lvl-" + std::to_string(level)));
  }
  const std::string topic = DeviceEvt("out_lvl_switch", "l2_0");
  ASSERT_TRUE(WaitForOn(topic, 6));
  std::vector<int> levels;
  for (const auto& [t, body] : Published()) {
    // Other topics may carry reports too, so only those of this light's level service are
    // compared.
    if (t == topic) levels.push_back(body["val"].get<int>());
  }
  EXPECT_EQ(levels, (std::vector<int>{10, 20, 30, 40, 50, 60}));
}

// More commands than the queue holds arrive at once, as when the hub switches a room: the
// routing task publishes a report for each while the transport waits to hand over the next.
// Neither may wait for the other.
TEST_F(FromTeskRouterTest, BurstLongerThanTheQueueIsHandledWithoutStalling) {
  // Waiting for as many reports as there were commands shows that none was dropped when the queue
  // was full.
  constexpr int kCommands = 15;
  for (int i = 1; i <= kCommands; ++i) {
    Send(DeviceCmd("out_lvl_switch", "l2_0"),
         Command("cmd.lvl.set", "out_lvl_switch", "int", i, "burst-" + std::to_string(i)));
  }
  // Far below the transport's 10 s hand-over time-out.
  EXPECT_TRUE(WaitForOn(DeviceEvt("out_lvl_switch", "l2_0"), kCommands, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarvel::router::testing
