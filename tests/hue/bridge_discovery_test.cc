/*
 * Runs bridge discovery against a scripted cloud and a scripted mDNS answer, so joining, back-off
 * and lookup are checked without a network or real waiting. Tests queue cloud answers, set what
 * mDNS reports, call Discover or Find, then compare the result with the number of requests made
 * and the ids asked for. One CloudDiscovery is handed to BridgeDiscovery and stays reachable from
 * the tests, so a test can put it into back-off first. Time passes only when a test adds to now_.
 */
#include "hue/bridge_discovery.h"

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
    answers_.push_back(std::move(response));
  }

  std::chrono::steady_clock::time_point now_{1h};
  // Used up from the front, one per request. A request that finds the queue empty fails like a
  // refused connection, so an unexpected extra request never gets an earlier answer again.
  std::vector<HttpResponse> answers_;
  int cloudRequests_ = 0;
  // Starts as a success with no bridges, which is not the same as a failed query. It is returned
  // for every query until a test replaces it.
  Result<std::vector<MdnsBridge>> mdns_ = std::vector<MdnsBridge>{};
  std::vector<std::string> mdnsAsked_;
  // The lambdas capture this and read the members declared above, which therefore exist before the
  // first call. Only the steady clock is under test control; the wall clock is the real one.
  CloudDiscovery cloud_{[this]() -> Result<HttpResponse> {
                          ++cloudRequests_;
                          if (answers_.empty()) return Fail("GET cloud: Connection refused");
                          HttpResponse next = answers_.front();
                          answers_.erase(answers_.begin());
                          return next;
                        },
                        "GET cloud", CloudClock{[this] { return now_; },
                                                [] { return std::chrono::system_clock::now(); }}};
  BridgeDiscovery discovery_{cloud_, [this](std::string_view wanted) {
                               mdnsAsked_.emplace_back(wanted);
                               return mdns_;
                             }};
};

TEST_F(BridgeDiscoveryTest, DiscoverJoinsCloudAndMdns) {
  cloudAnswers(200, kCloudAnswer);
  // The local order is B, A, yet A comes first below because the cloud's entries lead. A is
  // reported by both sources and must appear once.
  mdns_ = std::vector<MdnsBridge>{kLocalB, kLocalA};
  auto found = discovery_.Discover();
  ASSERT_TRUE(found) << found.error().text;
  // Port 443 is left out of the host, while 8080 is appended to it.
  EXPECT_EQ(found->bridges, (Bridges{{"192.168.1.20", "", "001788fffe4a7b01"},
                                     {"127.0.0.2:8080", "", "001788fffe4a7b02"}}));
  EXPECT_TRUE(found->warnings.empty());
  EXPECT_EQ(mdnsAsked_, std::vector<std::string>{""});
}

TEST_F(BridgeDiscoveryTest, WhileTheCloudBacksOffItsLastAnswerStandsIn) {
  cloudAnswers(200, kCloudAnswer);
  ASSERT_TRUE(discovery_.Discover());
  now_ += 30s;
  // Without a Retry-After this opens a 900 s window, during which the remembered answer takes the
  // cloud's place.
  cloudAnswers(429);
  mdns_ = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery_.Discover();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->bridges.size(), 2u);
  EXPECT_EQ(found->notes,
            std::vector<std::string>{"using the cloud discovery answer from 30 s ago"});
  EXPECT_TRUE(found->warnings.empty());
  // This is 60 s after the 429, well inside the 900 s. Another request would raise the counter to
  // 3.
  now_ += 60s;
  ASSERT_TRUE(discovery_.Discover());
  EXPECT_EQ(cloudRequests_, 2) << "asked the cloud inside its back-off window";
}

TEST_F(BridgeDiscoveryTest, OneSourceFailingLeavesTheOtherFailingBothFails) {
  cloudAnswers(503);
  mdns_ = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery_.Discover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->warnings,
            std::vector<std::string>{
                "cloud discovery failed: cloud discovery unavailable: HTTP 503"});
  // The 503 was used up by the first call and opened no window, so the cloud is asked again and
  // finds an empty queue. Now neither source has an answer.
  mdns_ = Fail("mDNS query: socket: Permission denied");
  EXPECT_FALSE(discovery_.Discover());
}

TEST_F(BridgeDiscoveryTest, FindAsksMdnsFirstAndTheCloudOnlyWhenNeeded) {
  mdns_ = std::vector<MdnsBridge>{kLocalB};
  auto local = discovery_.Find("001788FFFE4A7B02");
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(local->host, "127.0.0.2:8080");
  EXPECT_EQ(cloudRequests_, 0);
  EXPECT_EQ(mdnsAsked_, std::vector<std::string>{"001788FFFE4A7B02"});

  // mDNS still knows only the bridge ending in 02, so the lookup of 01 has to go on to the cloud.
  cloudAnswers(200, kCloudAnswer);
  auto cloud = discovery_.Find("001788FFFE4A7B01");
  ASSERT_TRUE(cloud) << cloud.error().text;
  EXPECT_EQ(cloud->host, "192.168.1.20");
  EXPECT_EQ(cloudRequests_, 1);
}

TEST_F(BridgeDiscoveryTest, FindDoesNotAskACloudThatBacksOff) {
  cloudAnswers(429);
  // Uses up the 429 and opens the window before Find runs; this is the one request counted at the
  // end.
  ASSERT_FALSE(cloud_.Discover());
  mdns_ = std::vector<MdnsBridge>{kLocalB};
  auto found = discovery_.Find("001788fffe4a7b01");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            "bridge 001788fffe4a7b01 not found: no mDNS answer; "
            "cloud discovery rate-limited; next attempt in 900 s");
  EXPECT_EQ(cloudRequests_, 1);
}

// Only a cloud that answered without the bridge says it is gone; a source that failed or a
// cloud that backs off leaves it merely out of reach.
TEST_F(BridgeDiscoveryTest, FindTellsAnUnlistedBridgeFromAnUnreachableOne) {
  struct Case {
    const char* name;
    long status;  // the cloud's answer; 0: none (connection refused)
    bool unlisted;
  };
  // The 429 has to come last. The cases share one cloud and the clock stands still, so its window
  // would keep a later case from reaching its own queued answer.
  for (const Case c : {Case{"cloud lists another", 200, true}, Case{"cloud refused", 0, false},
                       Case{"cloud 503", 503, false}, Case{"cloud 429", 429, false}}) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) cloudAnswers(c.status, c.status == 200 ? kCloudAnswer : "");
    // Preset to the opposite of what is expected, so the check fails if Find leaves the flag
    // unwritten.
    bool unlisted = !c.unlisted;
    EXPECT_FALSE(discovery_.Find("001788fffe4a7b09", &unlisted));
    EXPECT_EQ(unlisted, c.unlisted);
  }
}

}  // namespace
}  // namespace hue
