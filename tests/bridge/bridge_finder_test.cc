// Where the bridge finder looks, in order, against two simulated bridges over HTTP: the
// remembered address, then mDNS (a fake answer here), then the cloud; an address that names
// another id is never taken, and a failure says whether the cloud simply does not list the
// bridge.
#include "src/bridge/bridge_finder.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hue/bridge_config.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"

namespace tarvel::router {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tarvel::testing::SimBridge;
using tarvel::testing::SimBridgeOptions;

// Written in upper case, while mdnsEntry and Remember lower every id they are given, so the finder
// has to match ids whatever their case.
constexpr const char* kOtherId = "001788FFFE0000B2";

SimBridgeOptions withId(const char* id) {
  SimBridgeOptions options;
  options.bridgeId = id;
  return options;
}

class BridgeFinderTest : public ::testing::Test {
 protected:
  // The sim bridge plays two parts: it is the bridge being looked for, and its discovery URL
  // stands in for the cloud. The short timeouts bound how long an address where nobody answers can
  // hold up a test.
  void SetUp() override {
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(other.ok());
    hue::HueClientOptions options;
    options.connectTimeout = 500ms;
    options.requestTimeout = 1000ms;
    options.discoveryUrl = sim.discoveryUrl();
    client = std::make_unique<hue::HueClient>(options);
    // The callback reads mdnsAnswer at each query, so a test can change the answer after SetUp
    // without building a new finder.
    finder = std::make_unique<BridgeFinder>(*client, dir.Path(), [this](std::string_view) {
      ++mdnsQueries;
      return hue::Result<std::vector<hue::MdnsBridge>>(mdnsAnswer);
    });
  }

  // Writes the file directly, so a case can pair our id with an address that is wrong or silent.
  void Remember(const std::string& id, const std::string& host, int port) {
    dir.WriteFile("data/bridge.json", json{{"bridge_id", hue::LowerBridgeId(id)},
                                           {"scheme", "http"},
                                           {"host", host},
                                           {"port", port},
                                           {"last_seen", "2026-01-01T00:00:00Z"}}
                                          .dump());
  }

  static hue::MdnsBridge mdnsEntry(const SimBridge& bridge) {
    return {hue::LowerBridgeId(bridge.bridgeId()), bridge.address(),
            static_cast<uint16_t>(bridge.port()), "BSB002"};
  }

  // Counts since the last ClearRequests. The path filter is needed because the same simulator also
  // receives the requests made to it as a bridge.
  size_t cloudRequests() {
    size_t n = 0;
    for (const auto& r : sim.Requests()) n += r.path == "/discovery" ? 1 : 0;
    return n;
  }

  SimBridge sim;
  SimBridge other{withId(kOtherId)};
  tarvel::testing::TempDir dir;
  std::unique_ptr<hue::HueClient> client;
  std::vector<hue::MdnsBridge> mdnsAnswer;
  int mdnsQueries = 0;
  // Declared last and so destroyed first, while the members its callback uses through this still
  // exist.
  std::unique_ptr<BridgeFinder> finder;
};

TEST_F(BridgeFinderTest, ARememberedAddressThatAnswersIsUsedWithoutDiscovery) {
  Remember(sim.bridgeId(), sim.address(), sim.port());
  ASSERT_TRUE(sim.ClearRequests());
  // Starts as true, so the check below passes only if Locate itself sets it to false.
  bool unlisted = true;
  auto found = finder->Locate(sim.bridgeId(), unlisted);
  ASSERT_TRUE(found) << found.error().text;
  // The user field comes back empty: locating a bridge gives its host and id only. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*found, (hue::HueBridge{sim.host(), "", sim.bridgeId()}));
  EXPECT_FALSE(unlisted);
  EXPECT_EQ(mdnsQueries, 0);
  EXPECT_EQ(cloudRequests(), 0u);
}

TEST_F(BridgeFinderTest, LocateFallsBackToMdnsAndTheCloud) {
  struct Case {
    const char* name;
    bool rememberOther;  // data/bridge.json names our id at the other bridge's address
    bool mdnsHasUs;
    json cloud;  // the cloud's list
    // Zero where mDNS already has our bridge: the cloud is asked only after mDNS brought no match.
    size_t cloudAsked;
  };
  const json ours = {{"id", hue::LowerBridgeId(sim.bridgeId())}, {"internalipaddress", sim.host()}};
  const Case cases[] = {
      {"nothing remembered, mDNS finds it", false, true, json::array(), 0},
      {"remembered address holds another bridge, mDNS finds it", true, true, json::array(), 0},
      {"remembered address holds another bridge, the cloud lists it", true, false,
       json::array({ours}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the address an earlier case left behind. The file may not exist, so the result is not
    // checked.
    std::remove(dir.Join("data/bridge.json").c_str());
    if (c.rememberOther) Remember(sim.bridgeId(), other.address(), other.port());
    // The other bridge always comes first in the answer, so a finder that took the first entry
    // without comparing ids would fail here.
    mdnsAnswer = {mdnsEntry(other)};
    if (c.mdnsHasUs) mdnsAnswer.push_back(mdnsEntry(sim));
    ASSERT_TRUE(sim.SetDiscovery(c.cloud));
    ASSERT_TRUE(sim.ClearRequests());
    ASSERT_TRUE(other.ClearRequests());
    bool unlisted = true;
    auto found = finder->Locate(sim.bridgeId(), unlisted);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->host, sim.host());
    EXPECT_EQ(found->id, sim.bridgeId());  // the form the caller gave
    EXPECT_EQ(cloudRequests(), c.cloudAsked);
    // The other bridge may be asked who it is, and nothing more. The loop also passes when it was
    // not asked at all, as in the first case.
    for (const auto& r : other.Requests()) EXPECT_EQ(r.path, "/api/config");
  }
}

TEST_F(BridgeFinderTest, LocateFailsAndTellsAnUnlistedBridge) {
  struct Case {
    const char* name;
    bool rememberSilent;  // data/bridge.json names an address where nobody answers
    json cloud;
    // True only when the cloud answered without our id and nothing else points to the bridge. In
    // the third case the cloud does not list it either, but a remembered address exists, so the
    // flag stays false.
    bool unlisted;
    const char* textHas;
  };
  // The cloud gives our id with the other bridge's address. The bridge there names its own id, so
  // the entry is refused, yet our bridge still counts as listed.
  const json oursAtOther = {{"id", hue::LowerBridgeId(sim.bridgeId())},
                            {"internalipaddress", other.host()}};
  const json theirs = {{"id", hue::LowerBridgeId(kOtherId)}, {"internalipaddress", other.host()}};
  const Case cases[] = {
      {"the cloud lists other bridges only", false, json::array({theirs}), true,
       "not in the cloud discovery answer"},
      {"our id at another bridge's address", false, json::array({oursAtOther}), false,
       "holds another bridge"},
      {"remembered address silent, not listed", true, json::array({theirs}), false,
       "no answer at the remembered address 127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.Join("data/bridge.json").c_str());
    if (c.rememberSilent) Remember(sim.bridgeId(), "127.0.0.1", 1);
    mdnsAnswer = {mdnsEntry(other)};
    ASSERT_TRUE(sim.SetDiscovery(c.cloud));
    // Starts as the opposite of the expected value, so a Locate that left it untouched would fail
    // in every case.
    bool unlisted = !c.unlisted;
    auto found = finder->Locate(sim.bridgeId(), unlisted);
    // The message is evaluated only when the assertion fails, which is when found holds a value to
    // read.
    ASSERT_FALSE(found) << found->host;
    EXPECT_EQ(unlisted, c.unlisted);
    EXPECT_NE(found.error().text.find(c.textHas), std::string::npos) << found.error().text;
  }
}

TEST_F(BridgeFinderTest, RelocateTakesOnlyAnAddressThatConfirmsTheId) {
  // Found by the cloud, but nobody answers there: no place to move to.
  mdnsAnswer = {};
  ASSERT_TRUE(sim.SetDiscovery(json::array(
      {{{"id", hue::LowerBridgeId(sim.bridgeId())}, {"internalipaddress", "127.0.0.1:1"}}})));
  auto silent = finder->Relocate(sim.bridgeId());
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().text.find("does not answer at 127.0.0.1:1"), std::string::npos)
      << silent.error().text;

  // The cloud still lists the silent address from above, so the move can only come from the mDNS
  // entry.
  mdnsAnswer = {mdnsEntry(sim)};
  auto moved = finder->Relocate(hue::LowerBridgeId(sim.bridgeId()));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->host, sim.host());
}

}  // namespace
}  // namespace tarvel::router
