// The discovery responder against a real mosquitto: every request, whatever it carries, gets
// exactly one report on the discovery event topic.
#include "tesk/discovery/responder.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tesk/discovery/resource.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_test_client.h"

namespace tesk::discovery {
namespace {

using tarvel::testing::MosquittoBroker;
using tarvel::testing::MqttTestClient;

constexpr auto kRequestTopic = "pt:j1/mt:cmd/rt:discovery";
constexpr auto kReportTopic = "pt:j1/mt:evt/rt:discovery";
// One request below names this topic in resp_to, and the test expects nothing to arrive here: the
// report goes to kReportTopic even when the request asks for a reply elsewhere.
constexpr auto kRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

TEST(DiscoveryResponderTest, AnswersEveryRequestWithOneReport) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto transport = NewMqttTransport(broker.Uri(), "tarvel-test", "", "", true, 1, 1);
  ASSERT_TRUE(transport->Start().has_value());
  auto responder = NewServiceDiscoveryResponder(transport);
  responder->RegisterResource(ServiceResource());
  responder->Start();
  MqttTestClient hub;
  // The filter "#" lets the hub see a stray reply on kRespTo too. It also brings back the hub's
  // own requests, so the checks below count by topic.
  ASSERT_TRUE(hub.Connect(broker.Uri(), "#"));

  const struct {
    const char* name;
    std::string body;
  } requests[] = {
      {"empty body", ""},
      {"empty object", "{}"},
      {"not json", "discover please"},
      {"with resp_to",
       std::string(R"({"type":"cmd.discovery.request","serv":"system","val_t":"null",)") +
           R"("resp_to":")" + kRespTo + R"(","uid":"r1"})"},
      {"other type and service", R"({"type":"cmd.lvl.set","serv":"out_lvl_switch"})"},
  };
  // Running total of requests, which is also the number of reports due so far: after the third
  // request the wait is for three. Sending one at a time lets a failure name the request that got
  // no report.
  size_t sent = 0;
  for (const auto& r : requests) {
    ASSERT_TRUE(hub.Publish(kRequestTopic, r.body)) << r.name;
    ++sent;
    ASSERT_TRUE(hub.WaitForCount(kReportTopic, sent)) << "no report for " << r.name;
  }

  const auto reports = hub.ReceivedOn(kReportTopic);
  EXPECT_EQ(reports.size(), std::size(requests));
  EXPECT_TRUE(hub.ReceivedOn(kRespTo).empty());

  const nlohmann::ordered_json resource = ServiceResource();
  // A set drops duplicates, so its size equals the number of reports only if no two share a uid.
  std::set<std::string> uids;
  for (const auto& report : reports) {
    auto j = nlohmann::ordered_json::parse(report.payload);
    EXPECT_EQ(j["type"], "evt.discovery.report");
    EXPECT_EQ(j["serv"], "system");
    EXPECT_EQ(j["val_t"], "object");
    EXPECT_EQ(j["val"], resource);
    EXPECT_TRUE(j["props"].is_null());
    EXPECT_TRUE(j["tags"].is_null());
    EXPECT_EQ(j["ver"], "1");
    EXPECT_EQ(j["corid"], "");
    EXPECT_FALSE(j.contains("resp_to"));
    EXPECT_FALSE(j.contains("src"));
    uids.insert(j["uid"].get<std::string>());
    // Apart from uid and ctime every report is the same text.
    j.erase("uid");
    j.erase("ctime");
    // Parsed anew on each pass because the erasures change it. ordered_json keeps the members in
    // the order received, so comparing the dumps checks their order as well as their values.
    auto first = nlohmann::ordered_json::parse(reports[0].payload);
    first.erase("uid");
    first.erase("ctime");
    EXPECT_EQ(j.dump(), first.dump());
  }
  EXPECT_EQ(uids.size(), reports.size());
}

}  // namespace
}  // namespace tesk::discovery
