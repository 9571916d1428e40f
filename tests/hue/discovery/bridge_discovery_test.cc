/*
 * Exercises the join of cloud and mDNS discovery with both sources replaced by lambdas that read
 * the fixture's members. A test changes those members between calls, and the same discovery object
 * carries its back-off window and last good cloud answer from one call to the next. Counting
 * requests matters as much as the results: several tests prove that the cloud was not contacted. A
 * new fixture is built for each test, so none of this state crosses over.
 */
#include "hue/discovery/bridge_discovery.h"

#include <gtest/gtest.h>

namespace hue {
namespace {

using namespace std::chrono_literals;
using Bridges = std::vector<HueBridge>;

const char* kCloudAnswer =
    R"([{"id":"001788fffe4a7b01","internalipaddress":"192.168.1.20"}])";
const MdnsBridge kLocalA{"001788fffe4a7b01", "192.168.1.20", 443, "BSB002"};
const MdnsBridge kLocalB{"001788fffe4a7b02", "127.0.0.2", 8080, "BSB002"};

// The cloud as a queue of answers, mDNS as a fixed answer, and a clock moved by hand.
class BridgeDiscoveryTest : public ::testing::Test {
 protected:
  void cloudAnswers(int status, std::string body = "") {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    answers.push_back(std::move(response));
  }

  // Back-off and the age of a remembered answer follow this clock. The wall clock handed over
  // below keeps running by itself, so exact times in these tests must not depend on it.
  std::chrono::steady_clock::time_point now{1h};
  // First in, first out. A test that wants the cloud to be unreachable simply leaves this empty.
  std::vector<HttpResponse> answers;
  int cloudRequests = 0;
  Result<std::vector<MdnsBridge>> mdns = std::vector<MdnsBridge>{};
  std::vector<std::string> mdnsAsked;
  // Must come after the members its lambdas use and before discovery, which is built from it.
  CloudDiscovery cloud{
      [this]() -> Result<HttpResponse> {
        ++cloudRequests;
        if (answers.empty()) return Fail("GET cloud: Connection refused");
        HttpResponse next = answers.front();
        answers.erase(answers.begin());
        return next;
      },
      "GET cloud",
      CloudClock{[this] { return now; }, [] { return std::chrono::system_clock::now(); }}};
  BridgeDiscovery discovery{cloud, [this](std::string_view wanted) {
                              // Keeps the id exactly as it was asked for: empty when Discover
                              // wants every bridge, and in the caller's own letter case for Find.
                              mdnsAsked.emplace_back(wanted);
                              return mdns;
                            }};
};

TEST_F(BridgeDiscoveryTest, DiscoverJoinsCloudAndMdns) {
  cloudAnswers(200, kCloudAnswer);
  // A is in both answers and B only in this one, so the result shows both the removal of
  // duplicates and the cloud-first order.
  mdns = std::vector<MdnsBridge>{kLocalB, kLocalA};
  auto found = discovery.Discover();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->bridges, (Bridges{{"192.168.1.20", "", "001788fffe4a7b01"},
                                     {"127.0.0.2:8080", "", "001788fffe4a7b02"}}));
  EXPECT_TRUE(found->warnings.empty());
  EXPECT_EQ(mdnsAsked, std::vector<std::string>{""});
}

TEST_F(BridgeDiscoveryTest, WhileTheCloudBacksOffItsLastAnswerStandsIn) {
  cloudAnswers(200, kCloudAnswer);
  ASSERT_TRUE(discovery.Discover());
  now += 30s;
  cloudAnswers(429);
  mdns = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery.Discover();
  ASSERT_TRUE(found) << found.error().text;
  // One bridge comes from the remembered cloud answer, the other from mDNS.
  EXPECT_EQ(found->bridges.size(), 2u);
  EXPECT_EQ(found->notes,
            std::vector<std::string>{"using the cloud discovery answer from 30 s ago"});
  // Falling back during back-off is reported as a note; warnings are for a source that failed.
  EXPECT_TRUE(found->warnings.empty());
  now += 60s;
  // 90 s after the good answer and 60 s after the 429, the window is still open, so the count
  // stays at the two requests already made.
  ASSERT_TRUE(discovery.Discover());
  EXPECT_EQ(cloudRequests, 2) << "asked the cloud inside its back-off window";
}

TEST_F(BridgeDiscoveryTest, OneSourceFailingLeavesTheOtherFailingBothFails) {
  cloudAnswers(503);
  mdns = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery.Discover();
  // One working source is enough for success; the failure of the other shows up as a warning.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->warnings,
            std::vector<std::string>{
                "cloud discovery failed: cloud discovery unavailable: HTTP 503"});
  mdns = Fail("mDNS query: socket: Permission denied");
  // A 503 sets no back-off, so the cloud is asked again, and with nothing queued it refuses the
  // connection.
  EXPECT_FALSE(discovery.Discover());
}

TEST_F(BridgeDiscoveryTest, FindAsksMdnsFirstAndTheCloudOnlyWhenNeeded) {
  mdns = std::vector<MdnsBridge>{kLocalB};
  // The stored id is in lower case, so this also shows that ids match regardless of case.
  auto local = discovery.Find("001788FFFE4A7B02");
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(local->host, "127.0.0.2:8080");
  // A local hit ends the search before any cloud request.
  EXPECT_EQ(cloudRequests, 0);
  EXPECT_EQ(mdnsAsked, std::vector<std::string>{"001788FFFE4A7B02"});

  cloudAnswers(200, kCloudAnswer);
  auto fromCloud = discovery.Find("001788FFFE4A7B01");
  ASSERT_TRUE(fromCloud) << fromCloud.error().text;
  EXPECT_EQ(fromCloud->host, "192.168.1.20");
  EXPECT_EQ(cloudRequests, 1);
}

TEST_F(BridgeDiscoveryTest, FindDoesNotAskACloudThatBacksOff) {
  cloudAnswers(429);
  // Goes straight to the shared cloud object, so Find starts with the window already open.
  ASSERT_FALSE(cloud.Discover());
  mdns = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery.Find("001788fffe4a7b01");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            "bridge 001788fffe4a7b01 not found: no mDNS answer; "
            "cloud discovery rate-limited; next attempt in 900 s");
  // Still the request made before Find. The error text names the remaining wait instead of trying
  // again.
  EXPECT_EQ(cloudRequests, 1);
}

// Only a cloud that answered without the bridge says it is gone; a source that failed or a
// cloud that backs off leaves it merely out of reach.
TEST_F(BridgeDiscoveryTest, FindTellsAnUnlistedBridgeFromAnUnreachableOne) {
  struct Case {
    const char* name;
    long status;  // the cloud's answer; 0: none (connection refused)
    bool unlisted;
  };
  // Order matters, because the 429 blocks the shared cloud for whatever follows. The first case
  // also leaves a good answer without this id in memory, and the later ones must still not call
  // the bridge unlisted.
  for (const Case c : {Case{"cloud lists another", 200, true}, Case{"cloud refused", 0, false},
                       Case{"cloud 503", 503, false}, Case{"cloud 429", 429, false}}) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) cloudAnswers(c.status, c.status == 200 ? kCloudAnswer : "");
    // Starts out wrong on purpose, so a flag that Find never sets cannot pass.
    bool unlisted = !c.unlisted;
    EXPECT_FALSE(discovery.Find("001788fffe4a7b09", &unlisted));
    EXPECT_EQ(unlisted, c.unlisted);
  }
}

}  // namespace
}  // namespace hue
