// The simulated bridge under load, as a client meets it over HTTP: changes past its rate
// refused in each firmware's way, and changes of a light set to fail.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::unique_ptr<httplib::Client> apiClient(const SimBridge& sim) {
  auto client = std::make_unique<httplib::Client>(sim.address(), sim.port());
  client->set_connection_timeout(std::chrono::seconds(2));
  client->set_read_timeout(std::chrono::seconds(5));
  return client;
}

// The state changes the simulator received, in order (the fixture's own reads left out).
std::vector<SimRequest> changes(SimBridge& sim) {
  std::vector<SimRequest> puts;
  for (const auto& request : sim.Requests()) {
    if (request.method == "PUT") puts.push_back(request);
  }
  return puts;
}

// The body keeps its keys' order, which the bridge answers in.
httplib::Result putState(httplib::Client& client, const SimBridge& sim, int light,
                         const nlohmann::ordered_json& body) {
  return client.Put("/api/" + sim.user() + "/lights/" + std::to_string(light) + "/state",
                    body.dump(), "application/json");
}

struct OverloadCase {
  const char* name;
  const char* overload;
  int status;
  const char* contentType;  // of the refusal; "" for none
  const char* body;         // the refusal's body
  const char* retryAfter;   // its Retry-After header; "" for none
};

class RateLimitTest : public ::testing::TestWithParam<OverloadCase> {};

// Ten changes within a second are taken; the eleventh is refused, left out of the light's
// state and marked in the request log; once the second has passed, changes are taken again.
TEST_P(RateLimitTest, EleventhChangeWithinASecondIsRefusedUntilTheWindowPasses) {
  const OverloadCase& c = GetParam();
  SimBridgeOptions options;
  options.rateLimit = 10;
  options.overload = c.overload;
  options.retryAfterS = 3;
  SimBridge sim(options);
  ASSERT_TRUE(sim.ok());
  auto client = apiClient(sim);

  const auto start = Clock::now();
  for (int i = 1; i <= 10; ++i) {
    auto answer = putState(*client, sim, 3, {{"bri", i}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    ASSERT_EQ(json::parse(answer->body), json::parse(R"([{"success":{"/lights/3/state/bri":)" +
                                                     std::to_string(i) + "}}]"));
  }
  auto refused = putState(*client, sim, 3, {{"bri", 200}});
  if (Clock::now() - start >= std::chrono::milliseconds(900)) {
    GTEST_SKIP() << "eleven requests took most of a second on this machine";
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, c.status);
  EXPECT_EQ(refused->get_header_value("Content-Type"), c.contentType);
  EXPECT_EQ(refused->body, c.body);
  EXPECT_EQ(refused->get_header_value("Retry-After"), c.retryAfter);
  EXPECT_EQ(sim.Light(3)["state"]["bri"], 10);

  const auto requests = changes(sim);
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_FALSE(requests[9].refused());
  EXPECT_EQ(requests[9].status, 200);
  EXPECT_EQ(requests[10].outcome, "rate_limited");
  EXPECT_EQ(requests[10].status, c.status);

  // Refusals do not count: the next change past the window is taken.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  bool taken = false;
  while (!taken && Clock::now() < deadline) {
    auto again = putState(*client, sim, 3, {{"bri", 77}});
    ASSERT_TRUE(again);
    taken = again->status == 200 && again->body.find("success") != std::string::npos;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(sim.Light(3)["state"]["bri"], 77);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitTest,
    ::testing::Values(
        OverloadCase{"Html429", "429", 429, "text/html",
                     "<html><body>429 Too Many Requests</body></html>", "3"},
        OverloadCase{"Plain503", "503", 503, "", "", ""},
        OverloadCase{"Error901", "901", 200, "application/json",
                     R"([{"error":{"type":901,"address":"/lights/3/state","description":"Internal error, 503"}}])",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Group changes have their own, slower limit, set at run time; light changes go on meanwhile.
TEST(SimBridgeLoadTest, GroupChangesHaveTheirOwnLimitSetAtRunTime) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  SimLimits change;
  change.groupRateLimit = 1;
  change.overload = "901";
  ASSERT_TRUE(sim.SetLimits(change));
  const auto limits = sim.Limits();
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->rateLimit, 0);
  EXPECT_EQ(limits->groupRateLimit, 1);
  EXPECT_EQ(limits->overload, "901");

  auto client = apiClient(sim);
  const std::string group = "/api/" + sim.user() + "/groups/2/action";
  auto first = client->Put(group, R"({"on":false})", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->body), json::parse(R"([{"success":{"/groups/2/action/on":false}}])"));
  auto second = client->Put(group, R"({"on":true})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body)[0]["error"]["type"], 901);
  EXPECT_EQ(json::parse(second->body)[0]["error"]["address"], "/groups/2/action");
  EXPECT_EQ(sim.Group(2)["state"]["any_on"], false);
  auto light = putState(*client, sim, 2, {{"on", true}});
  ASSERT_TRUE(light);
  EXPECT_EQ(light->status, 200);
  EXPECT_EQ(sim.Light(2)["state"]["on"], true);
}

// A light set to fail answers each parameter with the API error and keeps its state, for the
// given number of changes; then it takes changes again.
TEST(SimBridgeLoadTest, FailedChangesAnswerTheErrorAndChangeNothing) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(sim.FailNextChanges(3, 201, /*count=*/2));
  auto client = apiClient(sim);
  const json expected = json::parse(
      R"([{"error":{"type":201,"address":"/lights/3/state/on","description":"parameter, on, is not modifiable. Device is set to off."}},
          {"error":{"type":201,"address":"/lights/3/state/bri","description":"parameter, bri, is not modifiable. Device is set to off."}}])");
  for (int i = 0; i < 2; ++i) {
    auto answer = putState(*client, sim, 3, {{"on", true}, {"bri", 10}, {"transitiontime", 4}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body), expected);
  }
  EXPECT_EQ(sim.Light(3)["state"]["bri"], 254);
  auto third = putState(*client, sim, 3, {{"bri", 10}});
  ASSERT_TRUE(third);
  EXPECT_EQ(json::parse(third->body), json::parse(R"([{"success":{"/lights/3/state/bri":10}}])"));
  EXPECT_EQ(sim.Light(3)["state"]["bri"], 10);

  const auto requests = changes(sim);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].outcome, "failed");
  EXPECT_EQ(requests[1].outcome, "failed");
  EXPECT_EQ(requests[2].outcome, "");
}

}  // namespace
}  // namespace tarvel::testing
